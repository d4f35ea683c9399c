#include "ui/tracewidget.h"

#include <QPaintEvent>
#include <QPainter>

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

// The largest of 1, 2 and 5 times a power of ten that is not above limit.
double niceStepBelow(double limit)
{
    if (!(limit > 0))
        return 0.0;
    const double power = std::pow(10.0, std::floor(std::log10(limit)));
    for (double step : {5.0, 2.0, 1.0}) {
        if (step * power <= limit)
            return step * power;
    }
    return power;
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
QRect TraceWidget::plotRect() const
{
    const QRect area = rect().adjusted(labelWidth, 1 + stripHeight(), -1, -1);
    return QRect(area.topLeft(), QSize(qBound(0, area.width(), capacity), qMax(0, area.height())));
}

int TraceWidget::plotColumns() const
{
    return plotRect().width();
}

int TraceWidget::bandHeight() const
{
    return m_channels > 0 ? qMax(1, plotRect().height() / m_channels) : 0;
}

void TraceWidget::setScaling(Scaling scaling)
{
    if (scaling == m_scaling)
        return;
    m_scaling = scaling;
    if (m_channels == 0)
        return;
    rescale(m_first, true);
    redrawAll();
    update();
}

QPair<double, QString> TraceWidget::scaleBar() const
{
    if (m_scaling != Scaling::Shared || m_channels == 0 || m_half.isEmpty())
        return {0.0, QString()};
    return {niceStepBelow(double(m_half.at(0))), unitText(m_unit)};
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
        m_ownCentre.fill(0.0f, m_channels);
        m_ownHalf.fill(0.0f, m_channels);
        m_centre.fill(0.0f, m_channels);
        m_half.fill(0.0f, m_channels);
        m_flags.fill(0, m_channels);
        m_first = m_end = view.firstColumn;
        m_markers.clear();
        m_idleText = QStringLiteral("Waiting for samples");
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
        rescale(m_first, true);
        redrawAll();
        m_redrawn = true;
    } else {
        // New columns that leave a channel's range widen it at once; a range that grew too
        // wide is narrowed on a scan of every column shown, done every few takes only.
        const bool fullScan = ++m_takes % rescanEvery == 0;
        rescale(fullScan ? m_first : from, false);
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
    QVector<int> flags(m_channels, 0);
    for (int c = 0; c < m_channels && c < checks.size(); ++c)
        flags[c] = checks.at(c).known ? checks.at(c).flags : 0;
    if (flags == m_flags)
        return;
    m_flags = flags;
    renderLabels();
    m_redrawn = true;
}

// Finds each channel's own range over the columns shown. A channel keeps its range while its
// values fit and use more than a quarter of it, so scales change seldom. Only the columns from
// `scanFrom` on are looked at; when those are not all the columns shown, a range is only
// widened. Channels are then drawn with their own range, or all with the widest one; a channel
// whose drawing scale changed is the only one drawn again.
void TraceWidget::rescale(qint64 scanFrom, bool force)
{
    const qint64 shownFrom = qMax(m_first, m_end - plotColumns());
    const qint64 from = qMax(scanFrom, shownFrom);
    const bool wholeWindow = from == shownFrom;
    const float* lows = m_low.constData();
    const float* highs = m_high.constData();
    std::vector<float> minima(std::size_t(m_channels), std::numeric_limits<float>::max());
    std::vector<float> maxima(std::size_t(m_channels), std::numeric_limits<float>::lowest());
    for (qint64 column = from; column < m_end; ++column) {
        const int at = ringIndex(column) * m_channels;
        for (int c = 0; c < m_channels; ++c) {
            minima[std::size_t(c)] = std::min(minima[std::size_t(c)], lows[at + c]);
            maxima[std::size_t(c)] = std::max(maxima[std::size_t(c)], highs[at + c]);
        }
    }
    for (int c = 0; c < m_channels; ++c) {
        const float newLow = minima[std::size_t(c)];
        const float newHigh = maxima[std::size_t(c)];
        if (newLow > newHigh)
            continue; // nothing shown yet
        const float centre = m_ownCentre.at(c);
        const float half = m_ownHalf.at(c);
        const bool outside = half <= 0.0f || newLow < centre - half || newHigh > centre + half;
        const bool tooSmall = wholeWindow && ((newHigh > newLow && newHigh - newLow < 0.5f * half)
                                              || (newHigh == newLow && centre != newLow));
        if (!force && !outside && !tooSmall)
            continue;
        if (!wholeWindow && half > 0.0f) { // widen to take the new columns in, keep the rest
            const float lowest = std::min(newLow, centre - half);
            const float highest = std::max(newHigh, centre + half);
            m_ownCentre[c] = (lowest + highest) / 2.0f;
            m_ownHalf[c] = (highest - lowest) / 2.0f * 1.2f;
            continue;
        }
        m_ownCentre[c] = (newLow + newHigh) / 2.0f;
        m_ownHalf[c] = newHigh > newLow ? (newHigh - newLow) / 2.0f * 1.2f : 0.0f;
    }
    // A flat channel has no range of its own: it is drawn with the others' scale, or with one
    // unit a band when it has nothing to share.
    float widest = 0.0f;
    for (int c = 0; c < m_channels; ++c)
        widest = std::max(widest, m_ownHalf.at(c));
    for (int c = 0; c < m_channels; ++c) {
        const float own = m_ownHalf.at(c) > 0.0f ? m_ownHalf.at(c) : (widest > 0 ? widest : 1.0f);
        const float half = m_scaling == Scaling::Shared && widest > 0.0f ? widest : own;
        const float centre = m_ownCentre.at(c);
        if (half == m_half.at(c) && centre == m_centre.at(c))
            continue;
        m_half[c] = half;
        m_centre[c] = centre;
        if (!force && !m_canvas.isNull()) {
            drawColumns(shownFrom, m_end, c);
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
    m_labelPixmap = QPixmap(labelWidth, height());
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
        const QString label = c < m_labels.size() && !m_labels.at(c).isEmpty()
                                  ? m_labels.at(c)
                                  : QString::number(c + 1);
        const QString flag = flags & Saturated ? QStringLiteral("saturated")
                             : flags & Flat    ? QStringLiteral("flat")
                             : flags & Mains   ? QStringLiteral("mains")
                                               : QString();
        const int middle = top + c * band + band / 2;
        const QRect box(8, middle - (twoLines && !flag.isEmpty() ? textHeight : textHeight / 2),
                        labelWidth - 12, textHeight);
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

void TraceWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_channels == 0)
        return;
    renderLabels();
    rescale(m_first, true);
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
    // The scale bar itself: bar.first units tall at the foot of the label column, on the
    // scale every channel is drawn with.
    if (bar.first > 0 && m_half.value(0) > 0) {
        const int band = bandHeight();
        const double pixels = bar.first * (band - 1) / 2.0 / double(m_half.at(0));
        const int length = qMax(1, int(std::lround(pixels)));
        const int bottom = plot.top() + m_canvas.height() - 1;
        painter.fillRect(2, bottom - length + 1, 3, length, QColor(20, 20, 20));
    }
}
