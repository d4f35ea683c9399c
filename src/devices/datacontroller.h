#pragma once

#include "devices/bytereaders.h"
#include "devices/devicefamily.h"
#include "devices/packettiming.h"
#include "devices/stampmode.h"
#include "devices/timebase.h"
#include "lsl/deviceinfo.h"
#include "lsl/lslbridge.h"
#include "lsl/sampleblock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class DeviceStats;

// Decoding state of one packet stream of a device.
struct DecoderSlot {
    qint32 packetCount = 0;  // packets accounted for since the last restart, received and lost
    qint32 lastSequence = 0; // sequence number of the last packet accounted for (0..65535)
    qint32 typeCode = 0;
    qint32 bitsPerValue = 0;
    qint32 sampleRate = 0;
    qint32 channelCount = 0;
    qint32 samplesPerPacket = 0;
    double scale = 0.0;
    bool enabled = false;
    bool firstOfRun = true;   // no packet taken since the last restart
    bool inLateBurst = false; // the last packet judged was late (one log line per burst)
    quint32 latePackets = 0;  // late packets dropped over the controller's life
};

// The data controller of one device: turns the native packets of its family (a row of the
// family table) into time-stamped samples for the LSL bridge it is given (and owns: closes, then
// releases, when it goes). Created and owned by the relay's native data channel for a member
// whose device type names a family; lives in and is only called from the relay thread. Its
// outputs are the sample blocks it hands its sink (the bridge), stamped on the LSL clock
// (TimeBase, or the nominal rate), the device's monitor counters, one log line per burst of
// late packets and one per run whose device clock is far off nominal. The bridge's own notices
// (streams, consumers) go to whoever made it.
class DataController : public QObject
{
    Q_OBJECT
public:
    // Without a bridge the controller streams nothing: start and stop only reset its run, and
    // samples go to the sink set with setSampleSink, if any.
    explicit DataController(const DeviceFamily& family,
                            std::unique_ptr<LslBridge> bridge = nullptr);
    ~DataController() override;

    const DeviceFamily& family() const { return m_family; }

    // Binds the controller to its group and device and starts the bridge (if any).
    void setupStream(const QString& appId, const QString& model, const QString& serial);
    // Takes a description of the family's packets. Another family's type code changes nothing,
    // and so does a description the decoder or the bridge cannot hold (a sample rate of 0 or
    // less, channels outside 0..64, more samples per packet than a gap's zero fill can count).
    // Channel names apply when the family takes them.
    void setDataInfo(qint32 typeCode, qint32 samplesPerPacket, qint32 channelCount,
                     qint32 sampleRate, qint32 bitsPerValue, double scale,
                     const QString& channelNames);
    // Decodes a packet's Base64 text and processes it when its first byte is the family's type
    // code.
    void onNativeData(QStringView payload);
    // One raw packet of the family (type code already checked): sequence check, zero fill of
    // lost packets, then decoding with the current description. The first packet of a run is
    // taken whatever its number; a late one (behind the last) is dropped and counted. A packet
    // before any description, a repeat, or one too short for its samples is dropped whole
    // without touching the counters; the next good packet then reports a short one as lost.
    // True when the packet was taken.
    bool processPacket(const QByteArray& packet);

    void resetCounters();
    // Late packets dropped since the controller was made.
    quint32 latePackets() const;

    // Restarts streaming: counters to 0, then the bridge starts, or takes the current
    // description while it runs. Returns at once.
    void start();
    // Stops streaming; packets that still arrive are decoded and refused by the bridge. Returns
    // at once.
    void stop();

    // Where decoded samples go: the controller's own bridge (or nowhere without one) unless
    // another sink is set (tests, benchmarks). The sink must outlive the controller or be
    // replaced first.
    void setSampleSink(SampleSink* sink) { m_sink = sink ? sink : defaultSink(); }

    // The monitor's counters and trace of this device, fed from here on: its description,
    // starts and stops, every packet taken or dropped as late, every block handed to the sink,
    // its streams and their consumers. Null (the default) feeds nothing. Packets are timed
    // with `clock` (monotonic milliseconds; tests and benchmarks bring their own).
    using MonitorClock = qint64 (*)();
    void setStats(std::shared_ptr<DeviceStats> stats, MonitorClock clock = nullptr);
    const std::shared_ptr<DeviceStats>& stats() const { return m_stats; }

    // How samples are stamped from the next run on; a new controller takes the process's
    // default.
    void setStampMode(StampMode mode) { m_stampMode = mode; }
    StampMode stampMode() const { return m_stampMode; }
    // Where packet arrivals are read (seconds of the LSL clock): the bridge's clock (the
    // process's LSL clock without a bridge) unless another is set (tests, benchmarks).
    using StampClock = double (*)();
    void setStampClock(StampClock clock) { m_stampClock = clock; }
    // The current run's time base (device-clock stamping, after its first packet), else null.
    const TimeBase* timeBase() const { return m_timeBase ? &*m_timeBase : nullptr; }

    // Null when the controller was made without one.
    LslBridge* bridge() const { return m_bridge.get(); }
    const DeviceInfo& deviceInfo() const { return m_deviceInfo; }

private:
    SampleSink* defaultSink() const;

    // Hands one block to the sink: the description's samples read from the packet after its
    // header in the family's form of 16-bit values, or (lostSamples > 0) the zero fill of a gap
    // between its "data lost" and "data recover" markers.
    void emitSamples(const QByteArray& packet, qint32 lostSamples);

    // Reads a packet's arrival and feeds the run's time base (or anchors nominal stamps).
    void takeArrival(const DecoderSlot& slot, qint64 lastIndex);
    // Stamp of sample `index` of the run, asked in increasing order.
    double stampOf(qint64 index, qint32 sampleRate);

    const DeviceFamily& m_family;
    DecoderSlot m_slot; // the family's packet stream, as its description set it
    std::unique_ptr<LslBridge> m_bridge;
    DeviceInfo m_deviceInfo;
    SampleSink* m_sink = nullptr;
    QByteArray m_packet; // the last packet's bytes, decoded into the same storage each time
    SampleBlock m_block; // reused by every emitSamples call
    std::shared_ptr<DeviceStats> m_stats;
    MonitorClock m_clock = nullptr;
    StampMode m_stampMode = defaultStampMode();
    StampClock m_stampClock = nullptr;
    // The run's stamping state: the time base of its device clock, or the nominal anchor (the
    // first packet's arrival).
    std::optional<TimeBase> m_timeBase;
    double m_anchor = 0.0;
    bool m_clockOffReported = false; // this run
};
