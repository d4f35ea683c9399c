#include "base/linebatcher.h"

#include <QTimer>

LineBatcher::LineBatcher(int intervalMs, QObject* parent)
    : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &LineBatcher::flush);
}

void LineBatcher::add(const QString& line)
{
    m_pending.append(line);
    if (!m_timer->isActive())
        m_timer->start();
}

void LineBatcher::flush()
{
    m_timer->stop();
    if (m_pending.isEmpty())
        return;
    QStringList batch;
    batch.swap(m_pending);
    Q_EMIT lines(batch);
}
