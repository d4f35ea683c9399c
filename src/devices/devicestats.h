#pragma once

#include "devices/devicehistory.h"
#include "devices/signalchecker.h"
#include "devices/tracebuffer.h"
#include "lsl/sampleblock.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

enum class DeviceState {
    WaitingForDescription, // registered; its packet layout not yet declared
    Streaming,             // between a start and a stop of its native data
    Stopped,               // described, not streaming
    Gone,                  // its client left; kept a short while for the monitor
};

// One LSL stream of a device and whether a consumer (a recorder) is connected to it.
struct StreamStatus {
    QString name;
    bool consumer = false;
};

// What the monitor shows of one device at one moment; a plain value.
struct DeviceSnapshot {
    quint64 id = 0; // unique per device member for the life of the process
    QString appId;
    QString model;
    QString serial;
    DeviceState state = DeviceState::WaitingForDescription;
    int channelCount = 0;
    int nominalRate = 0;        // Hz, as described
    // Samples per second the device sent this run (see runRate); -1 while not known. Taken
    // from packet arrivals until the device's own time base is measured.
    double measuredRate = -1.0;
    qint64 packetsReceived = 0; // this run
    qint64 samplesReceived = 0; // decoded from packets that arrived, this run
    qint64 packetsLost = 0;
    qint64 samplesLost = 0;     // zero-filled in place of lost packets
    qint64 latePackets = 0;     // arrived behind the last one and dropped, this run
    double lostPercent = 0.0;   // lost samples in % of all samples of the run
    qint64 msSinceLastPacket = -1; // -1: no packet this run
    qint64 msSinceGone = -1;       // -1: not gone
    // The device's own clock as the run's time base measures it: its sample rate (Hz) and its
    // error against the nominal rate (parts per million, + runs fast). Valid once the estimate
    // has settled this run; until then the figures are the estimate so far.
    double clockRateHz = 0.0;
    double clockErrorPpm = 0.0;
    bool clockRateValid = false;
    // How much later than the device's clock (the time base's line) its last packet arrived:
    // the backlog its app and link hold, in seconds; and the largest this run. -1 while not
    // known (no packet this run, or stamps at the nominal rate).
    double lagSeconds = -1.0;
    double largestLagSeconds = -1.0;
    QVector<StreamStatus> streams;
    // The channels' labels and unit as described, and each channel's signal checks over the
    // last checkWindowSeconds (one entry per channel; not known before a whole second).
    QStringList channelLabels;
    QString unit;
    QVector<ChannelCheck> checks;
    int checkWindowSeconds = 0;
};

// Monotonic milliseconds for the monitor's time arguments.
qint64 monitorClockMs();

// Lost samples in % of all samples (received and lost); 0 when there are none.
double lostPercent(qint64 samplesLost, qint64 samplesReceived);

// The shortest span of packet arrivals a measured rate is given for.
inline constexpr qint64 rateSpanMs = 2000;

// A device's sample rate over its run: `samples` (received and zero-filled) sent after its
// first packet, over the `spanMs` between the first packet's arrival and the last one's; -1
// below rateSpanMs. Packets held up and then delivered in a burst do not raise it: the burst
// only brings the count back to what the time between first and last packet holds.
double runRate(qint64 samples, qint64 spanMs);

// The log line that sums up a device's run when it ends.
QString runSummaryLine(const DeviceSnapshot& run, qint64 durationMs);

// The counters and trace of one device member, fed by the relay thread (packets, samples,
// state, and the consumers its bridge reports there from the push thread) and read by the GUI
// thread a few times a second. Every call takes one short lock; a packet costs O(1), a block of samples
// O(samples x channels) with no allocation. Shared between the registry and the device's
// controller (std::shared_ptr); any thread.
class DeviceStats
{
public:
    DeviceStats(quint64 id, const QString& appId, const QString& model, const QString& serial,
                const SignalCheckSettings& checkSettings = {});

    quint64 id() const { return m_id; }

    // The device's layout: channel count, nominal rate and channel labels. A device waiting
    // for its description becomes stopped. The trace and the signal checks start afresh.
    // unit and the converter's range go to both (the trace takes its full scale).
    void describe(int channels, int sampleRate, const QStringList& labels,
                  const QString& unit = QString(), ConverterRange range = {});
    // A start of its native data at `timeMs`: streaming; counters, rate and trace start
    // again. A run still going ends first.
    void beginRun(qint64 timeMs);
    // Stopped or Gone (or back to waiting) at `timeMs`; a gone device stays gone. A run that
    // ends here is summed up in one line of the log file.
    void setState(DeviceState state, qint64 timeMs);

    // One packet that arrived at `timeMs` with `sampleCount` samples, after `lostPackets`
    // missing packets that were zero-filled with `lostSamples` samples.
    void onPacket(int sampleCount, int lostPackets, int lostSamples, qint64 timeMs);
    // The run's time base estimate of the device clock, and how far the packet arrived behind
    // it (seconds), after each packet.
    void setClockEstimate(double rateHz, double errorPpm, bool valid, double lagSeconds);
    // A packet that arrived behind the last one and was dropped.
    void onLatePacket();
    // A decoder's block for the trace: its samples with its markers where they fall. The
    // signal checks take its samples unless they are a loss's zero fill (a block that opens
    // with a loss marker), which is no signal of the device's.
    void onBlock(const SampleBlock& block);

    void addStream(const QString& name);
    void clearStreams();
    void setConsumer(const QString& stream, bool connected);

    DeviceSnapshot snapshot(qint64 nowMs) const;
    // Decimated trace columns from `fromColumn` on, at most the newest `maxColumns`, with the
    // channels' signal checks.
    TraceView trace(qint64 fromColumn, int maxColumns) const;
    // The device's last hour up to `nowMs`, oldest first.
    QVector<HistoryPoint> history(qint64 nowMs) const;

private:
    // Ends a run in progress (m_mutex held); the summary to log, or an empty text.
    QString endRun(qint64 timeMs);
    double rate() const;

    const quint64 m_id;
    mutable QMutex m_mutex;
    DeviceSnapshot m_totals; // counters and identity; time fields are filled in by snapshot
    qint64 m_lastPacketMs = 0;
    qint64 m_goneMs = 0;
    qint64 m_runStartMs = 0;
    qint64 m_firstPacketMs = -1; // -1: no packet this run
    qint64 m_firstPacketSamples = 0;
    TraceBuffer m_trace;
    SignalChecker m_checker;
    SignalCheckSettings m_checkSettings;
    DeviceHistory m_history;
};
