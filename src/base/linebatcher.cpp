#include "base/linebatcher.h"

void LineBatcher::add(const QString& line)
{
    m_pending.append(line);
    if (!m_scheduled) {
        m_scheduled = true;
        QMetaObject::invokeMethod(this, &LineBatcher::flush, Qt::QueuedConnection);
    }
}

void LineBatcher::flush()
{
    m_scheduled = false;
    if (m_pending.isEmpty())
        return;
    QStringList batch;
    batch.swap(m_pending);
    Q_EMIT lines(batch);
}
