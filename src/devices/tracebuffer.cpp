/*
 * Reduces a stream of samples to one minimum and maximum per channel for each run of consecutive
 * samples. Both append overloads widen a pending column, which commitColumn copies into the ring
 * and resets once it is full. Columns carry a running number that only clear turns back, and their
 * slot is that number modulo the capacity, so markers and readers can name a column without
 * knowing where it is stored. configure has to come before append, since samples are dropped while
 * there are no channels.
 */
#include "devices/tracebuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace {

// Unique across every trace of the process, so a reader never mistakes one trace for another.
quint64 nextEpoch()
{
    // The first value handed out is 1, so it differs from the 0 a trace holds before its first
    // clear.
    static std::atomic<quint64> counter{0};
    return ++counter;
}

} // namespace

int TraceBuffer::samplesPerColumn(int sampleRate)
{
    // Rounds to the nearest whole count: 250 Hz gives (250 + 50) / 100 = 3 samples a column. At
    // least 1, because the pending count never equals 0 after its increment and no column would
    // complete.
    return qMax(1, (sampleRate + columnsPerSecond / 2) / columnsPerSecond);
}

void TraceBuffer::configure(int channels, int sampleRate, const QStringList& labels,
                            const QString& unit, double fullScale)
{
    m_unit = unit;
    m_fullScale = fullScale;
    m_channels = qBound(0, channels, maxChannels);
    m_sampleRate = qMax(0, sampleRate);
    m_samplesPerColumn = samplesPerColumn(m_sampleRate);
    m_labels = labels.mid(0, m_channels);
    m_low.fill(0.0f, capacityColumns * m_channels);
    m_high.fill(0.0f, capacityColumns * m_channels);
    clear();
}

void TraceBuffer::clear()
{
    m_epoch = nextEpoch();
    m_pendingLow.fill(std::numeric_limits<float>::max(), m_channels);
    m_pendingHigh.fill(std::numeric_limits<float>::lowest(), m_channels);
    m_pendingSamples = 0;
    // The ring keeps its old values, but with the end back at 0 view cannot reach them before they
    // are overwritten.
    m_endColumn = 0;
    m_markers.clear();
}

void TraceBuffer::append(const double* block, int samples, int channels)
{
    appendValues(block, samples, channels);
}

void TraceBuffer::append(const float* block, int samples, int channels)
{
    appendValues(block, samples, channels);
}

template <typename Value>
void TraceBuffer::appendValues(const Value* block, int samples, int channels)
{
    if (m_channels == 0)
        return;
    const int taken = qBound(0, channels, m_channels);
    float* low = m_pendingLow.data();
    float* high = m_pendingHigh.data();
    for (int s = 0; s < samples; ++s) {
        // Steps by the block's own channel count, not by the number taken, so surplus channels are
        // skipped.
        const Value* sample = block + std::ptrdiff_t(s) * channels;
        for (int c = 0; c < taken; ++c) {
            const float value = float(sample[c]);
            low[c] = std::min(low[c], value);
            high[c] = std::max(high[c], value);
        }
        for (int c = taken; c < m_channels; ++c) {
            low[c] = std::min(low[c], 0.0f);
            high[c] = std::max(high[c], 0.0f);
        }
        if (++m_pendingSamples == m_samplesPerColumn)
            commitColumn();
    }
}

void TraceBuffer::commitColumn()
{
    const int offset = int(m_endColumn % capacityColumns) * m_channels;
    std::memcpy(m_low.data() + offset, m_pendingLow.constData(), sizeof(float) * m_channels);
    std::memcpy(m_high.data() + offset, m_pendingHigh.constData(), sizeof(float) * m_channels);
    std::fill(m_pendingLow.begin(), m_pendingLow.end(), std::numeric_limits<float>::max());
    std::fill(m_pendingHigh.begin(), m_pendingHigh.end(), std::numeric_limits<float>::lowest());
    m_pendingSamples = 0;
    ++m_endColumn;
    // Markers that scrolled out of the ring are of no use to anyone.
    const qint64 oldest = m_endColumn - capacityColumns;
    // Once column 1029 is committed the end is 1030 and the oldest column held is 6. Markers are
    // appended in column order, so testing the first is enough.
    while (!m_markers.isEmpty() && m_markers.first().column < oldest)
        m_markers.removeFirst();
}

void TraceBuffer::mark(const QString& text, MarkerKind kind)
{
    if (m_markers.size() >= maxMarkers)
        m_markers.removeFirst();
    m_markers.append({m_endColumn, text, kind});
}

TraceView TraceBuffer::view(qint64 fromColumn, int maxColumns) const
{
    TraceView view;
    view.epoch = m_epoch;
    view.channels = m_channels;
    view.sampleRate = m_sampleRate;
    view.samplesPerColumn = m_samplesPerColumn;
    view.labels = m_labels;
    view.unit = m_unit;
    view.fullScale = m_fullScale;
    // With the end at 2000, fromColumn 0 and maxColumns 500, the bounds are 0, 976, 1500 and 0, so
    // the view starts at 1500.
    const qint64 first = std::max({fromColumn, m_endColumn - capacityColumns,
                                   m_endColumn - qMax(0, maxColumns), qint64(0)});
    view.firstColumn = qMin(first, m_endColumn);
    view.endColumn = m_endColumn;
    const int count = view.columnCount();
    view.low.resize(count * m_channels);
    view.high.resize(count * m_channels);
    // At most two runs: up to the end of the ring, then from its start.
    int done = 0;
    while (done < count) {
        const int ringColumn = int((view.firstColumn + done) % capacityColumns);
        const int run = qMin(count - done, capacityColumns - ringColumn);
        const std::size_t bytes = sizeof(float) * std::size_t(run) * std::size_t(m_channels);
        std::memcpy(view.low.data() + done * m_channels, m_low.constData() + ringColumn * m_channels,
                    bytes);
        std::memcpy(view.high.data() + done * m_channels,
                    m_high.constData() + ringColumn * m_channels, bytes);
        done += run;
    }
    for (const TraceMarker& marker : m_markers) {
        // A marker in the column still filling sits at endColumn and is left out until that column
        // completes.
        if (marker.column >= view.firstColumn && marker.column < view.endColumn)
            view.markers.append(marker);
    }
    return view;
}
