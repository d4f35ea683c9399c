#include "ui/tracewidget.h"

#include "devices/tracescale.h"

#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <limits>
#include <vector>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

constexpr int capacity = TraceBuffer::capacityColumns;
const QRgb background = qRgb(255, 255, 255);
const QRgb shaded = qRgb(242, 244, 247);
const QRgb line = qRgb(20, 60, 140);

int ringIndex(qint64 column)
{
    return int(column % capacity);
}

QString unitText(const QString& unit)
{
    return unit == QLatin1String("uV") ? QStringLiteral("\u00b5V") : unit;
}

} // namespace

TraceWidget::TraceWidget(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumHeight(80);
    clear(QStringLiteral("No device selected"));
}

void TraceWidget::clear(const QString& text)
{
    m_idleText = text;
    m_epoch = 0;
    m_channels = 0;
    m_labels.clear();
    m_first = m_end = 0;
    m_markers.clear();
    m_canvas = QImage();
    m_labelPixmap = QPixmap();
    update();
}

int TraceWidget::stripHeight() const
{
    return fontMetrics().height() + 2;
}

// Above the channels a strip holds the markers' labels, the time span and the scale, so none
// of them covers a channel.
QRect TraceWidget::laneArea() const
{
    const QRect area = rect().adjusted(m_labelWidth, 1 + stripHeight(), -1, -1);
    return QRect(area.topLeft(), QSize(qBound(0, area.width(), capacity), qMax(0, area.height())));
}

// Whole lanes; below them a footer holds the scale bar (one lane tall) and its value: the
// height of one more lane, and at least a line of text.
QRect TraceWidget::plotRect() const
{
    QRect area = laneArea();
    if (m_channels > 0)
        area.setHeight(qMin(area.height(), bandHeight() * m_channels));
    return area;
}

int TraceWidget::plotColumns() const
{
    return plotRect().width();
}

int TraceWidget::bandHeight() const
{
    if (m_channels <= 0)
        return 0;
    const int height = laneArea().height();
    const int footer = fontMetrics().height() + 6;
    const int band = height / (m_channels + 1);
    return qMax(1, band >= footer ? band : (height - footer) / m_channels);
}

int TraceWidget::channelAt(int y) const
{
    const QRect plot = plotRect();
    const int band = bandHeight();
    if (band <= 0 || y < plot.top() || y >= plot.top() + band * m_channels)
        return -1;
    return (y - plot.top()) / band;
}

void TraceWidget::setScaling(Scaling scaling)
{
    if (scaling == m_scaling)
        return;
    m_scaling = scaling;
    if (m_channels == 0)
        return;
    rescale(true);
    redrawAll();
    update();
}

QPair<double, QString> TraceWidget::scaleBar() const
{
    if (m_scaling != Scaling::Shared || m_channels == 0 || m_half.isEmpty())
        return {0.0, QString()};
    return {2.0 * double(m_half.at(0)), unitText(m_unit)};
}

QPair<float, float> TraceWidget::channelScale(int channel) const
{
    if (channel < 0 || channel >= m_channels)
        return {0.0f, 0.0f};
    return {m_centre.at(channel), m_half.at(channel)};
}

void TraceWidget::append(const TraceView& view)
{
    if (view.epoch == 0) {
        clear(QStringLiteral("No trace for this device"));
        return;
    }
    bool fresh = false;
    if (view.epoch != m_epoch || view.channels != m_channels) {
        m_epoch = view.epoch;
        m_channels = view.channels;
        m_sampleRate = view.sampleRate;
        m_samplesPerColumn = view.samplesPerColumn;
        m_labels = view.labels;
        m_unit = view.unit;
        m_low.fill(0.0f, capacity * m_channels);
        m_high.fill(0.0f, capacity * m_channels);
        m_centre.fill(0.0f, m_channels);
        m_half.fill(0.5f, m_channels);
        m_flags.fill(0, m_channels);
        m_checks.clear();
        m_first = m_end = view.firstColumn;
        m_markers.clear();
        m_idleText = QStringLiteral("Waiting for samples");
        fitLabelColumn();
        renderLabels();
        fresh = true;
    }
    if (view.firstColumn > m_end || view.endColumn < m_end) {
        m_first = m_end = view.firstColumn; // fell behind (or the trace went back): start here
        m_markers.clear();
        fresh = true;
    }
    const qint64 from = m_end;
    for (qint64 column = from; column < view.endColumn; ++column) {
        const int source = int(column - view.firstColumn) * m_channels;
        const int target = ringIndex(column) * m_channels;
        std::memcpy(m_low.data() + target, view.low.constData() + source, sizeof(float) * m_channels);
        std::memcpy(m_high.data() + target, view.high.constData() + source,
                    sizeof(float) * m_channels);
    }
    m_end = qMax(m_end, view.endColumn);
    m_first = qMax(m_first, m_end - capacity);
    for (const TraceMarker& marker : view.markers) {
        if (marker.column >= from)
            m_markers.append(marker);
    }
    while (!m_markers.isEmpty() && m_markers.first().column < m_first)
        m_markers.removeFirst();

    const bool hadMarkers = !m_markers.isEmpty();
    m_redrawn = false;
    takeFlags(view.checks);
    if (m_canvas.isNull() || fresh) {
        rescale(true);
        redrawAll();
        m_redrawn = true;
    } else {
        // The scale is the rule's over every column shown, taken again every few takes: new
        // columns beyond their lane are cut at its edge until then, as a single spike stays.
        if (!m_scaled)
            rescale(true); // the first columns since the trace started afresh
        else if (++m_takes % rescanEvery == 0)
            rescale(false);
        drawColumns(from, m_end, -1);
    }
    if (fresh || m_redrawn || hadMarkers || !m_markers.isEmpty())
        update();
    else if (m_end > from)
        updateColumns(from, m_end);
}

// Repaints the columns from..to and the gap ahead of them, where they lie on the sweep.
void TraceWidget::updateColumns(qint64 from, qint64 to)
{
    const QRect plot = plotRect();
    const int width = m_canvas.width();
    if (width <= 0)
        return;
    const int count = int(qMin<qint64>(to - from, width)) + sweepGap;
    const int start = int(((qMax(from, to - width) % width) + width) % width);
    const int first = qMin(count, width - start);
    update(plot.left() + start, plot.top(), first, m_canvas.height());
    if (first < count)
        update(plot.left(), plot.top(), qMin(count - first, width), m_canvas.height());
}

// The labels show the flags of the device's own signal checks, the one place that judges a
// channel; new flags redraw the labels.
void TraceWidget::takeFlags(const QVector<ChannelCheck>& checks)
{
    m_checks = checks;
    QVector<int> flags(m_channels, 0);
    for (int c = 0; c < m_channels && c < checks.size(); ++c)
        flags[c] = checks.at(c).known ? checks.at(c).flags : 0;
    if (flags == m_flags)
        return;
    m_flags = flags;
    renderLabels();
    m_redrawn = true;
}

// The columns shown, as a view of the trace with its markers and checks.
TraceView TraceWidget::shownColumns() const
{
    TraceView view;
    view.channels = m_channels;
    view.firstColumn = qMax(m_first, m_end - plotColumns());
    view.endColumn = m_end;
    const int count = qMax(0, view.columnCount());
    view.low.resize(count * m_channels);
    view.high.resize(count * m_channels);
    const std::size_t bytes = sizeof(float) * std::size_t(m_channels);
    for (int j = 0; j < count; ++j) {
        const int at = ringIndex(view.firstColumn + j) * m_channels;
        std::memcpy(view.low.data() + j * m_channels, m_low.constData() + at, bytes);
        std::memcpy(view.high.data() + j * m_channels, m_high.constData() + at, bytes);
    }
    view.markers = m_markers; // a loss before the first column shown still frames its fill
    view.checks = m_checks;
    return view;
}

// Takes the scale of the columns shown (traceScale): every lane the shared span, or each its
// own, about its channel's mean. A scale stays while the rule's is no larger and at least half
// of it (so it is never more than twice the rule's), and a middle while it moved less than a
// tenth of its lane, so lanes are drawn again seldom and do not flicker between 1 and 2 or 5
// and 10; `force` takes the rule's as it is. A channel whose drawing changed is the only one
// drawn again.
void TraceWidget::rescale(bool force)
{
    const TraceView shown = shownColumns();
    m_scaled = shown.columnCount() > 0;
    if (!m_scaled)
        return;
    const TraceScale scale = traceScale(shown);
    const auto kept = [force](double current, double proposed) {
        return !force && current > 0 && proposed <= current && proposed >= 0.5 * current;
    };
    const bool shared = m_scaling == Scaling::Shared;
    const double sharedSpan =
        shared && kept(2.0 * m_half.value(0), scale.span) ? 2.0 * m_half.value(0) : scale.span;
    for (int c = 0; c < m_channels; ++c) {
        const double current = 2.0 * m_half.at(c);
        double span = shared ? sharedSpan : scale.own.at(c);
        if (!shared && kept(current, span))
            span = current;
        const float half = float(span / 2.0);
        const float centre = scale.centre.at(c);
        if (!force && half == m_half.at(c) && std::abs(centre - m_centre.at(c)) <= 0.1 * span)
            continue;
        m_half[c] = half;
        m_centre[c] = centre;
        if (!force && !m_canvas.isNull()) {
            drawColumns(shown.firstColumn, m_end, c);
            m_redrawn = true;
        }
    }
}

void TraceWidget::redrawAll()
{
    const QRect plot = plotRect();
    if (plot.width() <= 0 || plot.height() <= 0 || m_channels == 0) {
        m_canvas = QImage();
        return;
    }
    m_canvas = QImage(plot.size(), QImage::Format_RGB32);
    // Rows below the last band (the height rarely divides evenly) show the window's colour.
    m_canvas.fill(palette().color(QPalette::Window));
    // Draw every column position once, so positions without data show the empty band.
    drawColumns(m_end - plot.width(), m_end, -1);
}

void TraceWidget::drawColumns(qint64 from, qint64 to, int channel)
{
    if (m_canvas.isNull() || m_channels == 0)
        return;
    const int width = m_canvas.width();
    const int band = bandHeight();
    const int firstChannel = channel < 0 ? 0 : channel;
    const int lastChannel = channel < 0 ? m_channels - 1 : channel;
    uchar* bits = m_canvas.bits();
    const int stride = m_canvas.bytesPerLine();
    const int height = m_canvas.height();
    from = qMax(from, to - width);
    for (qint64 column = from; column < to; ++column) {
        const int x = int(((column % width) + width) % width);
        const bool held = column >= m_first && column < m_end;
        const bool previousHeld = column - 1 >= m_first && column - 1 < m_end;
        for (int c = firstChannel; c <= lastChannel; ++c) {
            const int top = c * band;
            const int bottom = qMin(height, top + band); // exclusive
            const QRgb fill = c % 2 ? shaded : background;
            for (int y = top; y < bottom; ++y)
                reinterpret_cast<QRgb*>(bits + y * stride)[x] = fill;
            if (!held || bottom <= top)
                continue;
            const int at = ringIndex(column) * m_channels + c;
            float low = m_low.at(at);
            float high = m_high.at(at);
            if (previousHeld) { // join up with the column before
                const int before = ringIndex(column - 1) * m_channels + c;
                low = std::min(low, m_high.at(before));
                high = std::max(high, m_low.at(before));
            }
            const float middle = top + (bottom - top - 1) / 2.0f;
            const float perUnit = (bottom - top - 1) / 2.0f / m_half.at(c);
            const auto rowOf = [&](float value) {
                const float y = middle - (value - m_centre.at(c)) * perUnit;
                return qBound(top, int(std::lround(y)), bottom - 1);
            };
            const int y1 = rowOf(high);
            const int y2 = rowOf(low);
            for (int y = y1; y <= y2; ++y)
                reinterpret_cast<QRgb*>(bits + y * stride)[x] = line;
        }
    }
}

void TraceWidget::renderLabels()
{
    m_labelPixmap = QPixmap();
    const int band = bandHeight();
    if (m_channels == 0 || band <= 0 || height() <= 0)
        return;
    m_labelPixmap = QPixmap(m_labelWidth, height());
    m_labelPixmap.fill(palette().color(QPalette::Window));
    QPainter painter(&m_labelPixmap);
    QFont small = font();
    small.setPointSizeF(qMax(6.0, small.pointSizeF() - 1.0));
    painter.setFont(small);
    const int textHeight = painter.fontMetrics().height();
    const int top = plotRect().top();
    // Every channel when the bands are tall enough for a text, else every n-th; a flagged
    // channel always, its flag in red under its label (or in its place in a low band).
    const int every = qMax(1, (textHeight + band - 1) / band);
    const bool twoLines = band >= 2 * textHeight;
    for (int c = 0; c < m_channels; ++c) {
        const int flags = m_flags.value(c);
        if (c % every != 0 && flags == 0)
            continue;
        const QString label = channelLabel(c);
        const QString flag = flags & Saturated ? QStringLiteral("saturated")
                             : flags & Flat    ? QStringLiteral("flat")
                             : flags & Mains   ? QStringLiteral("mains")
                                               : QString();
        const int middle = top + c * band + band / 2;
        const QRect box(8, middle - (twoLines && !flag.isEmpty() ? textHeight : textHeight / 2),
                        m_labelWidth - 12, textHeight);
        const QFontMetrics metrics = painter.fontMetrics();
        if (flag.isEmpty() || twoLines) {
            painter.setPen(palette().color(QPalette::WindowText));
            // Labels differ at their end (Channel_1, Channel_2): a cut label keeps its end.
            painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter,
                             metrics.elidedText(label, Qt::ElideLeft, box.width()));
        }
        if (!flag.isEmpty()) {
            painter.setPen(QColor(190, 90, 0));
            const QRect flagBox = twoLines ? box.translated(0, textHeight) : box;
            painter.drawText(flagBox, Qt::AlignRight | Qt::AlignVCenter,
                             metrics.elidedText(flag, Qt::ElideRight, flagBox.width()));
        }
    }
}

QString TraceWidget::channelLabel(int channel) const
{
    return channel < m_labels.size() && !m_labels.at(channel).isEmpty()
               ? m_labels.at(channel)
               : QString::number(channel + 1);
}

// The label column is as wide as the longest label needs, within bounds; what still does not
// fit is cut (keeping its end) and shows whole in the label's tooltip.
void TraceWidget::fitLabelColumn()
{
    QFont small = font();
    small.setPointSizeF(qMax(6.0, small.pointSizeF() - 1.0));
    const QFontMetrics metrics(small);
    int widest = 0;
    for (int c = 0; c < m_channels; ++c)
        widest = qMax(widest, metrics.horizontalAdvance(channelLabel(c)));
    m_labelWidth = qBound(minLabelWidth, widest + 20, maxLabelWidth);
}

// A label's tooltip: the channel's whole label and what its checks flag.
bool TraceWidget::event(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QWidget::event(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const int channel = help->pos().x() < m_labelWidth ? channelAt(help->pos().y()) : -1;
    if (channel < 0) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    const QStringList words = flagNames(m_flags.value(channel));
    QString text = channelLabel(channel);
    if (!words.isEmpty())
        text += QStringLiteral(": ") + words.join(QStringLiteral(", "));
    QToolTip::showText(help->globalPos(), text, this);
    return true;
}

void TraceWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_channels == 0)
        return;
    renderLabels();
    rescale(true);
    redrawAll();
}

void TraceWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect plot = plotRect();
    if (m_canvas.isNull()) {
        painter.fillRect(event->rect(), palette().color(QPalette::Window));
        painter.fillRect(plot, background);
        painter.drawText(plot, Qt::AlignCenter, m_idleText);
        return;
    }
    // Around the plot image: the labels on the left (their pixmap is the widget's height) and
    // plain margins on the other sides, each filled once.
    const QColor window = palette().color(QPalette::Window);
    if (m_labelPixmap.isNull())
        painter.fillRect(0, 0, plot.left(), height(), window);
    else
        painter.drawPixmap(0, 0, m_labelPixmap);
    painter.fillRect(plot.left(), 0, width() - plot.left(), plot.top(), window);
    painter.fillRect(plot.left(), plot.top() + m_canvas.height(), width() - plot.left(),
                     height() - plot.top() - m_canvas.height(), window);
    painter.fillRect(plot.left() + m_canvas.width(), plot.top(),
                     width() - plot.left() - m_canvas.width(), m_canvas.height(), window);
    // The ring image as it is: the sweep's cursor stands where the next column goes, with a
    // gap blanked ahead of it.
    const int width = m_canvas.width();
    const int cursor = int(m_end % width);
    const QRect dirty = event->rect().intersected(QRect(plot.topLeft(), m_canvas.size()));
    if (!dirty.isEmpty())
        painter.drawImage(dirty, m_canvas, dirty.translated(-plot.topLeft()));
    const int gap = qMin(sweepGap, width - cursor);
    painter.fillRect(plot.left() + cursor, plot.top(), gap, m_canvas.height(), window);
    if (gap < sweepGap)
        painter.fillRect(plot.left(), plot.top(), sweepGap - gap, m_canvas.height(), window);
    const int strip = plot.top() - 1;
    const QFontMetrics metrics = painter.fontMetrics();
    for (const TraceMarker& marker : std::as_const(m_markers)) {
        const qint64 age = m_end - marker.column;
        if (age > width - sweepGap || age < 0)
            continue;
        const int x = plot.left() + int(marker.column % width);
        const bool lost = marker.kind == MarkerKind::Loss;
        const QColor colour = lost ? QColor(200, 30, 30) : QColor(20, 140, 60);
        painter.setPen(colour);
        painter.drawLine(x, plot.top() - strip / 2, x, plot.top() + m_canvas.height() - 1);
        // The label sits in the strip above the channels, before a loss and after a recovery.
        const int textWidth = metrics.horizontalAdvance(marker.text) + 4;
        const QRect box(lost ? x - textWidth - 2 : x + 3, 1, textWidth, strip);
        painter.drawText(box, (lost ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                         marker.text);
    }
    // The strip's right end: the time the plot spans and the amplitude scale.
    QStringList notes;
    if (m_sampleRate > 0) {
        const double seconds = double(width) * m_samplesPerColumn / m_sampleRate;
        notes << QStringLiteral("last %1 s").arg(seconds, 0, 'f', 1);
    }
    const QPair<double, QString> bar = scaleBar();
    if (m_scaling == Scaling::PerChannel)
        notes << QStringLiteral("each channel auto-scaled: amplitudes not comparable");
    else if (bar.first > 0)
        notes << QStringLiteral("scale bar %1 %2").arg(bar.first, 0, 'g', 6).arg(bar.second);
    const QString note = notes.join(QStringLiteral("  \u00b7  "));
    const int noteWidth = metrics.horizontalAdvance(note) + 8;
    const QRect noteBox(plot.left() + width - noteWidth, 1, noteWidth, strip);
    painter.fillRect(noteBox, window);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(noteBox, Qt::AlignRight | Qt::AlignVCenter, note);
    // The scale bar itself: one lane tall (bar.first units on the scale every lane is drawn
    // with), in the footer below the lanes at the left, its value beside it.
    if (bar.first > 0) {
        const int footerTop = plot.top() + m_canvas.height();
        const int footer = height() - footerTop;
        const int length = qMax(1, bandHeight() - 1);
        const int top = footerTop + qMax(1, (footer - length) / 2);
        const QColor ink(20, 20, 20);
        painter.fillRect(10, top, 4, length, ink);
        painter.fillRect(7, top, 10, 1, ink);
        painter.fillRect(7, top + length - 1, 10, 1, ink);
        QFont bold = font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.setPen(ink);
        painter.drawText(QRect(22, footerTop, qMax(0, this->width() - 24), footer),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("%1 %2").arg(bar.first, 0, 'g', 6).arg(bar.second));
    }
}
