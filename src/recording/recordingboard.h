#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// One open recording as the status pages and the window show it.
struct RecordingFigures {
    QString appId;
    QString file;         // below the recordings folder
    qint64 elapsedMs = 0; // since its file was asked for
    std::int64_t bytes = 0;
    QStringList streams;
};

// The open recordings and the recorder's running totals, published by the recorder (relay
// thread) and read by the status server and the window (their threads). Outlives both sides;
// owned by the hub's assembly. Any thread.
class RecordingBoard
{
public:
    // Milliseconds of the monotonic clock the board's elapsed times are measured on.
    static qint64 monotonicMs();

    struct Entry {
        QString appId;
        QString file;
        qint64 startedMs = 0; // monotonicMs() when it started
        std::shared_ptr<const std::atomic<std::int64_t>> bytes;
        QStringList streams;
    };
    // Replaces the open recordings (recorder's thread); `closedBytes` are the bytes of files
    // closed since, which leave the entries in the same step so the total never goes back.
    void publish(QVector<Entry> entries, std::int64_t closedBytes = 0);
    void addSamples(std::int64_t samples)
    {
        m_samples.fetch_add(samples, std::memory_order_relaxed);
    }

    QVector<RecordingFigures> recordings(qint64 nowMs = monotonicMs()) const;
    std::int64_t bytesWritten() const;
    std::int64_t samplesWritten() const { return m_samples.load(std::memory_order_relaxed); }
    int openCount() const;

private:
    mutable std::mutex m_mutex;
    QVector<Entry> m_entries; // guarded by m_mutex
    std::int64_t m_closedBytes = 0; // guarded by m_mutex; bytes of closed files
    std::atomic<std::int64_t> m_samples{0};
};
