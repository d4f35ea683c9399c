/*
 * Keeps only the newest list and emits it when the timer fires or flush is called.
 */
#include "base/listcoalescer.h"

ListCoalescer::ListCoalescer(int intervalMs, QObject* parent)
    : QObject(parent), m_interval(intervalMs)
{
    setPaceTimer(std::make_unique<QtPaceTimer>(this));
}

void ListCoalescer::setPaceTimer(std::unique_ptr<PaceTimer> timer)
{
    m_timer = std::move(timer);
    m_timer->setSingleShot(true);
    m_timer->onTimeout([this] { flush(); });
}

void ListCoalescer::set(const QStringList& list)
{
    m_latest = list;
    m_waiting = true;
    if (!m_timer->isActive())
        m_timer->start(m_interval);
}

void ListCoalescer::flush()
{
    m_timer->stop();
    if (!m_waiting)
        return;
    // The flag, not the list's content, marks waiting work, so an empty list is handed on too.
    // Clearing it first preserves a set made during the signal.
    m_waiting = false;
    Q_EMIT changed(m_latest);
}
