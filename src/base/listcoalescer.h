#pragma once

#include "base/pacetimer.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <memory>

// Hands on the latest of a stream of lists at most once per interval: the first list after a
// quiet spell goes out intervalMs later, together with whatever replaced it meanwhile, so a
// burst of changes costs the reader one queued call per interval and no backlog of stale
// copies. Lives in the producer's thread; its owner creates it there or moves it there.
class ListCoalescer : public QObject
{
    Q_OBJECT
public:
    explicit ListCoalescer(int intervalMs, QObject* parent = nullptr);

    // Waits out the interval on `timer` instead of a QTimer of its own (a test fires its own).
    void setPaceTimer(std::unique_ptr<PaceTimer> timer);

public Q_SLOTS:
    void set(const QStringList& list);
    // Hands on the latest list now, if one is waiting; also run by the timer.
    void flush();

Q_SIGNALS:
    void changed(const QStringList& list);

private:
    const std::chrono::milliseconds m_interval;
    std::unique_ptr<PaceTimer> m_timer;
    QStringList m_latest;
    bool m_waiting = false;
};
