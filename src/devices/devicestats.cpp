/*
 * Gathers one device's counters, clock figures, trace, signal checks and history behind one mutex,
 * and hands out copies of them for display. A run opens with beginRun, which clears the per-run
 * figures, and closes with the next beginRun or setState, which logs a summary of it. The history
 * is not cleared between runs, so it spans restarts. Once the state is Gone, neither beginRun nor
 * setState changes it again.
 */
#include "devices/devicestats.h"

#include <QDebug>
#include <QMutexLocker>

#include <chrono>

// Uses the steady clock, so a change of the system's time cannot distort ages and rates. Its zero
// point is arbitrary: only differences between readings mean anything.
qint64 monitorClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double lostPercent(qint64 samplesLost, qint64 samplesReceived)
{
    // Both counts are 0 before the first packet, and the check avoids dividing by that. With 50
    // lost and 950 received the result is 5.0.
    const qint64 all = samplesLost + samplesReceived;
    return all > 0 ? 100.0 * double(samplesLost) / double(all) : 0.0;
}

double runRate(qint64 samples, qint64 spanMs)
{
    // A span shorter than rateSpanMs gives -1, which runSummaryLine writes as "not known". Over a
    // long enough span, 5000 samples in 10000 ms give 500 Hz.
    return spanMs >= rateSpanMs ? double(samples) * 1000.0 / double(spanMs) : -1.0;
}

QString runSummaryLine(const DeviceSnapshot& run, qint64 durationMs)
{
    const QString rate = run.measuredRate < 0 ? QStringLiteral("not known")
                                              : QString::number(run.measuredRate, 'f', 2)
                                                    + QStringLiteral(" Hz");
    // The clock and lag parts are appended only when they were measured, so a run stamped at the
    // nominal rate leaves them out.
    return QStringLiteral("App %1 device %2 %3 run ended after %4 s: %5 packets, %6 samples "
                          "received, %7 zero-filled for %8 lost packets, %9 late packets, "
                          "measured rate %10 (nominal %11 Hz)")
        .arg(run.appId, run.model, run.serial)
        .arg(double(durationMs) / 1000.0, 0, 'f', 1)
        .arg(run.packetsReceived)
        .arg(run.samplesReceived)
        .arg(run.samplesLost)
        .arg(run.packetsLost)
        .arg(run.latePackets)
        .arg(rate)
        .arg(run.nominalRate)
        + (run.clockRateValid ? QStringLiteral(", device clock %1 Hz (%2 ppm)")
                                    .arg(run.clockRateHz, 0, 'f', 3)
                                    .arg(run.clockErrorPpm, 0, 'f', 0)
                              : QString())
        + (run.largestLagSeconds >= 0.0
               ? QStringLiteral(", largest lag %1 s").arg(run.largestLagSeconds, 0, 'f', 3)
               : QString());
}

DeviceStats::DeviceStats(quint64 id, const QString& appId, const QString& model,
                         const QString& serial, const SignalCheckSettings& checkSettings)
    : m_id(id), m_checkSettings(checkSettings)
{
    m_totals.id = id;
    m_totals.appId = appId;
    m_totals.model = model;
    m_totals.serial = serial;
}

void DeviceStats::describe(int channels, int sampleRate, const QStringList& labels,
                           const QString& unit, ConverterRange range)
{
    QMutexLocker lock(&m_mutex);
    m_totals.channelCount = channels;
    m_totals.nominalRate = sampleRate;
    // Only the first description moves the state on; one that arrives during a run leaves it
    // Streaming.
    if (m_totals.state == DeviceState::WaitingForDescription)
        m_totals.state = DeviceState::Stopped;
    m_trace.configure(channels, sampleRate, labels, unit, range.fullScale());
    // The checks cover the channels the trace shows.
    m_checker.configure(qMin(channels, TraceBuffer::maxChannels), sampleRate, range,
                        m_checkSettings);
    // Must follow the checker's configure, because the number of labels kept and the window length
    // are read back from it.
    m_totals.channelLabels = labels.mid(0, m_checker.channels());
    m_totals.unit = unit;
    m_totals.checkWindowSeconds = m_checker.settings().windowSeconds;
}

void DeviceStats::beginRun(qint64 timeMs)
{
    QMutexLocker lock(&m_mutex);
    if (m_totals.state == DeviceState::Gone)
        return;
    // Has to come before the resets below: the summary of a run still streaming is made from the
    // totals they clear.
    const QString summary = endRun(timeMs);
    if (!summary.isEmpty())
        qInfo().noquote() << summary;
    m_totals.state = DeviceState::Streaming;
    m_runStartMs = timeMs;
    // -1 means no packet yet; onPacket replaces it with the first packet's time, and rate()
    // reports -1 until then.
    m_firstPacketMs = -1;
    m_firstPacketSamples = 0;
    m_totals.packetsReceived = 0;
    m_totals.samplesReceived = 0;
    m_totals.packetsLost = 0;
    m_totals.samplesLost = 0;
    m_totals.latePackets = 0;
    m_totals.clockRateHz = 0.0;
    m_totals.clockErrorPpm = 0.0;
    m_totals.clockRateValid = false;
    m_totals.lagSeconds = -1.0;
    m_totals.largestLagSeconds = -1.0;
    m_lastPacketMs = 0;
    m_trace.clear();
    m_checker.clear();
}

void DeviceStats::setState(DeviceState state, qint64 timeMs)
{
    QString summary;
    {
        QMutexLocker lock(&m_mutex);
        if (m_totals.state == DeviceState::Gone)
            return;
        // Reads the state, so it must run before the new one is stored. The text is logged after
        // the lock is released, so threads waiting for figures are not held up by the log.
        summary = endRun(timeMs);
        m_totals.state = state;
        if (state == DeviceState::Gone)
            m_goneMs = timeMs;
    }
    if (!summary.isEmpty())
        qInfo().noquote() << summary;
}

// The caller holds m_mutex. The text is empty unless a run is streaming, so a device that is
// stopped and then goes away gets one summary, not two.
QString DeviceStats::endRun(qint64 timeMs)
{
    if (m_totals.state != DeviceState::Streaming)
        return QString();
    DeviceSnapshot run = m_totals;
    run.measuredRate = rate();
    return runSummaryLine(run, qMax(qint64(0), timeMs - m_runStartMs));
}

double DeviceStats::rate() const
{
    // The device's time base follows its clock without the link's jitter; until it has
    // measured it, samples over the time between the run's first and last packet.
    if (m_totals.clockRateValid)
        return m_totals.clockRateHz;
    if (m_firstPacketMs < 0)
        return -1.0;
    // The first packet's samples are left out because the span starts at its arrival. For 101
    // packets of 10 samples, 100 ms apart, that is 1000 samples over 10000 ms, or 100 Hz; counting
    // all 1010 would give 101 Hz. Lost samples count, so a gap does not lower the rate.
    const qint64 samples =
        m_totals.samplesReceived + m_totals.samplesLost - m_firstPacketSamples;
    return runRate(samples, m_lastPacketMs - m_firstPacketMs);
}

void DeviceStats::onPacket(int sampleCount, int lostPackets, int lostSamples, qint64 timeMs)
{
    QMutexLocker lock(&m_mutex);
    ++m_totals.packetsReceived;
    m_totals.samplesReceived += qMax(0, sampleCount);
    m_totals.packetsLost += qMax(0, lostPackets);
    m_totals.samplesLost += qMax(0, lostSamples);
    m_lastPacketMs = timeMs;
    if (m_firstPacketMs < 0) {
        m_firstPacketMs = timeMs;
        // Taken after the totals above have grown, so it includes the first packet itself, as
        // rate() expects.
        m_firstPacketSamples = m_totals.samplesReceived + m_totals.samplesLost;
    }
    // Comes last because rate() reads the totals and packet times updated above.
    m_history.onPacket(timeMs, lostPackets, rate(), m_totals.clockRateValid,
                       m_totals.clockErrorPpm);
}

// The data controller calls this before onPacket for the same packet, so the history point written
// there already carries the new estimate. With nominal stamps it is not called, and rate() falls
// back to counting samples.
void DeviceStats::setClockEstimate(double rateHz, double errorPpm, bool valid,
                                   double lagSeconds)
{
    QMutexLocker lock(&m_mutex);
    m_totals.clockRateHz = rateHz;
    m_totals.clockErrorPpm = errorPpm;
    m_totals.clockRateValid = valid;
    m_totals.lagSeconds = lagSeconds;
    m_totals.largestLagSeconds = qMax(m_totals.largestLagSeconds, lagSeconds);
}

void DeviceStats::onLatePacket()
{
    QMutexLocker lock(&m_mutex);
    ++m_totals.latePackets;
}

void DeviceStats::onBlock(const SampleBlock& block)
{
    QMutexLocker lock(&m_mutex);
    int done = 0;
    for (const SampleBlock::Marker& marker : block.markers) {
        // Samples before a marker go to the trace first, so the mark lands at its place among
        // them. With 10 samples and markers at 0 and 10, the order is mark, 10 samples, mark. The
        // bounds keep a position from stepping back or past the block's end.
        const int upTo = qBound(done, marker.position, block.sampleCount());
        m_trace.append(block.sampleValues(done), upTo - done, block.channelCount);
        done = upTo;
        m_trace.mark(marker.text, marker.kind);
    }
    m_trace.append(block.sampleValues(done), block.sampleCount() - done, block.channelCount);
    // A block that opens with a loss marker is the zero fill of a gap. The trace shows it, but the
    // checks skip it, since its zeros are not signal from the device.
    const bool zeroFill = !block.markers.empty() && block.markers.front().position == 0
                          && block.markers.front().kind == MarkerKind::Loss;
    if (!zeroFill)
        m_checker.append(block.sampleValues(0), block.sampleCount(), block.channelCount);
}

void DeviceStats::addStream(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_totals.streams.append({name, false});
}

void DeviceStats::clearStreams()
{
    QMutexLocker lock(&m_mutex);
    m_totals.streams.clear();
}

void DeviceStats::setConsumer(const QString& stream, bool connected)
{
    QMutexLocker lock(&m_mutex);
    // A name that is not listed, for instance after clearStreams, changes nothing.
    for (StreamStatus& status : m_totals.streams) {
        if (status.name == stream)
            status.consumer = connected;
    }
}

DeviceSnapshot DeviceStats::snapshot(qint64 nowMs) const
{
    QMutexLocker lock(&m_mutex);
    // The derived figures are filled in on this copy; m_totals does not keep them up to date.
    DeviceSnapshot snapshot = m_totals;
    snapshot.lostPercent = lostPercent(snapshot.samplesLost, snapshot.samplesReceived);
    // Before a run's first packet m_lastPacketMs is only a placeholder, so the age keeps its
    // default. The clamp covers a packet stamped after nowMs was read.
    if (snapshot.packetsReceived > 0)
        snapshot.msSinceLastPacket = qMax(qint64(0), nowMs - m_lastPacketMs);
    snapshot.measuredRate = rate(); // a stopped or gone device keeps its run's rate
    if (snapshot.state == DeviceState::Gone)
        snapshot.msSinceGone = qMax(qint64(0), nowMs - m_goneMs);
    snapshot.checks = m_checker.checks();
    return snapshot;
}

TraceView DeviceStats::trace(qint64 fromColumn, int maxColumns) const
{
    QMutexLocker lock(&m_mutex);
    TraceView view = m_trace.view(fromColumn, maxColumns);
    // Copied under the same lock as the columns, so both describe the same moment.
    view.checks = m_checker.checks();
    return view;
}

// nowMs must come from the clock that timed the packets, or the hour it selects will not match the
// stored stretches.
QVector<HistoryPoint> DeviceStats::history(qint64 nowMs) const
{
    QMutexLocker lock(&m_mutex);
    return m_history.points(nowMs);
}
