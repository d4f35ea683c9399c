/*
 * Collects lines until a single-shot timer or a direct call runs flush, which emits them as one
 * list.
 */
#include "base/linebatcher.h"

#include "base/boundedline.h"

LineBatcher::LineBatcher(int intervalMs, QObject* parent)
    : QObject(parent), m_interval(intervalMs)
{
    setPaceTimer(std::make_unique<QtPaceTimer>(this));
}

void LineBatcher::setPaceTimer(std::unique_ptr<PaceTimer> timer)
{
    m_timer = std::move(timer);
    m_timer->setSingleShot(true);
    m_timer->onTimeout([this] { flush(); });
}

void LineBatcher::setBounds(int maxLines, int maxLineChars)
{
    m_maxLines = maxLines;
    m_maxLineChars = maxLineChars;
}

void LineBatcher::add(const QString& line)
{
    // With maxLines 3, five lines give three kept and "2 lines skipped", four entries in all.
    // Skipping needs a full batch, so flush never meets a count with no lines.
    if (m_maxLines > 0 && m_pending.size() >= m_maxLines)
        ++m_skipped;
    else
        m_pending.append(m_maxLineChars > 0 ? boundedLine(line, m_maxLineChars) : line);
    // A running timer is left alone, so steady input cannot postpone the batch.
    if (!m_timer->isActive())
        m_timer->start(m_interval);
}

void LineBatcher::flush()
{
    m_timer->stop();
    if (m_pending.isEmpty())
        return;
    QStringList batch;
    // Emptied before the signal, so a line added by a directly connected slot starts the next
    // batch.
    batch.swap(m_pending);
    if (m_skipped > 0) {
        batch.append(QStringLiteral("%1 lines skipped").arg(m_skipped));
        m_skipped = 0;
    }
    Q_EMIT lines(batch);
}
