#pragma once

#include "base/pacetimer.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// Gathers text lines and hands them on as one list, intervalMs after the first line of a
// batch (with 0: at the next pass of its thread's event loop), so a busy producer costs its
// reader one queued call per interval instead of one per line. Order is kept. With bounds, a
// batch holds at most maxLines lines of at most maxLineChars characters each (see
// boundedLine); the lines past maxLines are counted and replaced by one line
// "<count> lines skipped" at the batch's end, so no producer can hand its reader more than a
// bounded amount per interval. Lives in the producer's thread; its owner creates it there or
// moves it there.
class LineBatcher : public QObject
{
    Q_OBJECT
public:
    explicit LineBatcher(int intervalMs = 0, QObject* parent = nullptr);

    // 0 for either: no bound (the default).
    void setBounds(int maxLines, int maxLineChars);
    // Waits out the interval on `timer` instead of a QTimer of its own (a test fires its own).
    void setPaceTimer(std::unique_ptr<PaceTimer> timer);

public Q_SLOTS:
    void add(const QString& line);
    // Hands on what has gathered now; also run by the timer after the first add.
    void flush();

Q_SIGNALS:
    void lines(const QStringList& lines);

private:
    const std::chrono::milliseconds m_interval;
    std::unique_ptr<PaceTimer> m_timer;
    QStringList m_pending;
    int m_maxLines = 0;
    int m_maxLineChars = 0;
    qint64 m_skipped = 0; // lines past maxLines in the current batch
};
