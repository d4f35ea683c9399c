/*
 * Holds the latest list of open recordings and the byte sum of closed files under one mutex;
 * publish swaps the list whole, and readers load each entry's live byte counter when called, so
 * sizes can grow between publishes.
 */
#include "recording/recordingboard.h"

#include <chrono>

qint64 RecordingBoard::monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RecordingBoard::publish(QVector<Entry> entries, std::int64_t closedBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries = std::move(entries);
    m_closedBytes += closedBytes;
}

QVector<RecordingFigures> RecordingBoard::recordings(qint64 nowMs) const
{
    QVector<RecordingFigures> figures;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& entry : m_entries) {
        // nowMs must come from the same clock as startedMs: started at 5000 and read at 7500 gives
        // 2500. An entry without a counter shows 0 bytes.
        figures.append(RecordingFigures{entry.appId, entry.file, nowMs - entry.startedMs,
                                        entry.bytes ? entry.bytes->load() : 0, entry.streams});
    }
    return figures;
}

std::int64_t RecordingBoard::bytesWritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int64_t bytes = m_closedBytes;
    for (const Entry& entry : m_entries)
        bytes += entry.bytes ? entry.bytes->load() : 0;
    return bytes;
}

int RecordingBoard::openCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
