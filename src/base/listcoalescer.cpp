#include "base/listcoalescer.h"

#include <QTimer>

ListCoalescer::ListCoalescer(int intervalMs, QObject* parent)
    : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &ListCoalescer::flush);
}

void ListCoalescer::set(const QStringList& list)
{
    m_latest = list;
    m_waiting = true;
    if (!m_timer->isActive())
        m_timer->start();
}

void ListCoalescer::flush()
{
    m_timer->stop();
    if (!m_waiting)
        return;
    m_waiting = false;
    Q_EMIT changed(m_latest);
}
