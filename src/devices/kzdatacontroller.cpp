/*
 * Decodes a device's native packets into blocks of time-stamped samples and fills the gaps that
 * lost packets leave. configure sets up a slot; takeNativeData then decodes a payload and
 * processPacket judges its sequence number and calls emitSamples, once for a loss and once for the
 * packet itself. emitSlotSamples builds the block, which goes to the statistics and then to the
 * sink. Sample times follow from the slot's packetCount, so it must advance only after the samples
 * it places are emitted. One reused block serves all slots, so calls must stay in one thread.
 */
#include "devices/kzdatacontroller.h"

#include "devices/channellist.h"
#include "devices/devicestats.h"
#include "lsl/lslserver.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace {

// These texts frame a zero-filled stretch: the first at its start, the second at its last filled
// sample.
const QString dataLostText = QStringLiteral("data lost");
const QString dataRecoverText = QStringLiteral("data recover");

// Counts the fixed sample buffer and the 32-bit zero fill can hold; anything else would write
// past the buffer or overflow the lost-sample count.
bool slotFitsDecoder(const DecoderSlot& slot)
{
    return slot.channelCount >= 0 && slot.channelCount <= maxValuesPerSample
           && slot.samplesPerPacket <= maxSamplesPerPacket;
}

} // namespace

// m_sink is initialised from m_bridge, so m_bridge has to be declared before it. The bridge gets
// no parent here; the destructor deletes it.
KZDataController::KZDataController() : m_bridge(new LSLServer), m_sink(m_bridge)
{
    connect(m_bridge, &LSLServer::streamOpened, this, &KZDataController::streamOpened);
    // With this as context object the connection ends with the controller and the lambda runs in
    // its thread, so a notice from another thread arrives queued.
    connect(m_bridge, &LSLServer::streamOpened, this,
            [this](const QString&, const QString& streamName) {
                // A run stopped before its streams opened still opens and closes them.
                if (m_stats && m_bridge->isRunning())
                    m_stats->addStream(streamName);
            });
    connect(m_bridge, &LSLServer::consumerChanged, this,
            &KZDataController::takeConsumerChange);
}

void KZDataController::setStats(std::shared_ptr<DeviceStats> stats, MonitorClock clock)
{
    m_stats = std::move(stats);
    // A null clock falls back to the monitor's own. m_clock is called in this file only where
    // m_stats is set, since both are assigned here.
    m_clock = clock ? clock : &monitorClockMs;
}

// One line per change, so the log tells when a recorder came and went.
void KZDataController::takeConsumerChange(const QString& streamName, bool connected)
{
    qDebug().noquote() << QStringLiteral("App %1 stream %2 consumer %3")
                              .arg(m_deviceInfo.appId, streamName,
                                   connected ? QStringLiteral("connected")
                                             : QStringLiteral("disconnected"));
    if (m_stats)
        m_stats->setConsumer(streamName, connected);
}

SampleSink* KZDataController::defaultSink() const
{
    return m_bridge;
}

KZDataController::~KZDataController()
{
    // The statistics are shared and can outlive this controller, so its streams must be taken off
    // them here.
    if (m_stats)
        m_stats->clearStreams(); // they close with the bridge
    // At once, in this thread: a deferred deletion posted while the relay thread stops would
    // never run. The bridge's queued notices go with it; its push thread only holds the run.
    m_bridge->close();
    delete m_bridge;
}

void KZDataController::setupStream(const QString& appId, const QString& model,
                                   const QString& serial)
{
    m_deviceInfo.appId = appId;
    m_deviceInfo.version = appId;
    m_deviceInfo.serial = serial;
    m_deviceInfo.model = model;
    // Zero until configure declares the layout. Calling this after configure would wipe the layout
    // that start passes to the bridge.
    m_deviceInfo.adsChannelCount = 0;
    m_deviceInfo.adsSampleRate = 0;
    m_deviceInfo.imuChannelCount = 0;
    m_deviceInfo.imuSampleRate = 0;
    m_bridge->start(m_deviceInfo);
}

void KZDataController::start()
{
    resetCounters();
    if (m_stats)
        m_stats->beginRun(m_clock());
    m_bridge->startOrUpdate(m_deviceInfo);
}

// The slots keep their layout, so start can follow without another configure.
void KZDataController::stop()
{
    if (m_stats) {
        m_stats->setState(DeviceState::Stopped, m_clock());
        m_stats->clearStreams();
    }
    m_bridge->close();
}

// Begins a new sequence and sample count for each slot while its layout stays. latePackets is left
// alone, so the total runs on across runs.
void KZDataController::resetCounters()
{
    for (DecoderSlot& slot : m_slots) {
        slot.packetCount = 0;
        slot.lastSequence = 0;
        slot.firstOfRun = true;
        slot.inLateBurst = false;
    }
}

quint32 KZDataController::latePackets() const
{
    quint32 total = 0;
    for (const DecoderSlot& slot : m_slots)
        total += slot.latePackets;
    return total;
}

void KZDataController::configure(DecoderSlot& slot, qint32 typeCode, qint32 samplesPerPacket,
                                 qint32 channelCount, qint32 sampleRate, qint32 bitsPerValue,
                                 double scale, int channelKind, const QStringList& channelNames)
{
    // A refused layout changes nothing: the slot, the device info and the statistics keep what
    // they had.
    if (!decoderCanHold(samplesPerPacket, channelCount, sampleRate))
        return;
    slot.enabled = true;
    slot.typeCode = typeCode;
    slot.channelCount = channelCount;
    slot.samplesPerPacket = samplesPerPacket;
    slot.sampleRate = sampleRate;
    slot.bitsPerValue = bitsPerValue;
    slot.scale = scale;
    // All slots share one device info, so the slot configured last decides the layout the bridge
    // and the statistics get.
    m_deviceInfo.adsChannelCount = channelCount;
    m_deviceInfo.adsSampleRate = sampleRate;
    m_deviceInfo.dataType = channelKind;
    m_deviceInfo.channels = buildChannelList(channelCount, channelKind, sampleRate, channelNames);
    if (m_stats) {
        QStringList labels;
        for (const ChannelInfo& channel : qAsConst(m_deviceInfo.channels))
            labels << channel.label;
        // A signed converter of 8 or 24 bits reaches -2^(bits-1) x scale at most; 16-bit
        // values may come compressed (a mantissa and an exponent), whose range the family
        // decides, so their full scale is left unknown.
        const double fullScale = bitsPerValue == 8 || bitsPerValue == 24
                                     ? std::ldexp(1.0, bitsPerValue - 1) * scale
                                     : 0.0;
        // The absolute value covers a negative scale. With 24 bits and a scale of 0.5 the full
        // scale is 8388608 x 0.5 = 4194304. value(0) gives a default channel, and so no failure,
        // when the list is empty.
        m_stats->describe(channelCount, sampleRate, labels,
                          m_deviceInfo.channels.value(0).unit, std::abs(fullScale));
    }
}

void KZDataController::takeNativeData(const QString& payload, qint32 typeCode, DecoderSlot& slot)
{
    const QByteArray packet = decodeNativePayload(payload);
    // The first byte carries the type code. It is compared unsigned, since a byte of 160 would
    // read as -96 where char is signed.
    if (packet.isEmpty() || uchar(packet.at(0)) != typeCode)
        return;
    processPacket(packet, slot, packetHeaderLength, 0);
}

// Returns true only for a packet whose samples were passed on and counted; the other paths leave
// packetCount and lastSequence untouched.
bool KZDataController::processPacket(const QByteArray& packet, DecoderSlot& slot,
                                     qint32 headerLength, qint32 sampleGap)
{
    if (!slot.enabled)
        return false;
    // Has to come before readSequence, which needs the header bytes. A packet refused here leaves
    // lastSequence alone, so it can still be counted as lost when the next one arrives.
    if (packet.size() < packetHeaderLength || !slotFitsDecoder(slot)
        || !packetHoldsSamples(packet.size(), headerLength, slot.samplesPerPacket,
                               slot.channelCount, slot.bitsPerValue, sampleGap))
        return false;
    const qint32 seq = readSequence(packet);
    const SequenceVerdict verdict = judgeSequence(slot.firstOfRun, slot.lastSequence, seq);
    if (verdict.step == SequenceStep::Repeat)
        return false;
    if (verdict.step == SequenceStep::Late) {
        ++slot.latePackets;
        if (m_stats)
            m_stats->onLatePacket();
        // One warning per burst: the flag stays set until a packet is accepted, while the counters
        // above take each late packet.
        if (!slot.inLateBurst)
            qWarning().noquote() << QStringLiteral("App %1 dropped late packet %2 after %3")
                                        .arg(m_deviceInfo.appId)
                                        .arg(seq)
                                        .arg(slot.lastSequence);
        slot.inLateBurst = true;
        return false;
    }
    slot.inLateBurst = false;
    if (verdict.lostPackets > 0) {
        // At most 32766 lost packets of at most 32768 samples: the count fits in 32 bits.
        const qint32 lostSamples =
            slot.samplesPerPacket > 0 ? verdict.lostPackets * slot.samplesPerPacket : 0;
        // The fill goes out before packetCount moves, because its times start from the old count.
        // With packetCount 10, 3 lost packets and 5 samples each, 15 samples are filled, the count
        // becomes 13, and the packet's own samples follow on from there.
        emitSamples(packet, slot, 0, sampleGap, lostSamples);
        slot.lastSequence = previousSequence(seq);
        slot.packetCount = wrappingMulAdd(1, slot.packetCount, verdict.lostPackets);
    }
    emitSamples(packet, slot, headerLength, sampleGap, 0);
    slot.lastSequence = seq;
    slot.packetCount = wrappingMulAdd(1, slot.packetCount, 1);
    slot.firstOfRun = false;
    // Comes after the blocks, so the statistics have this packet's samples before its counts. qMax
    // keeps a negative packet size from giving a negative loss.
    if (m_stats)
        m_stats->onPacket(slot.samplesPerPacket, verdict.lostPackets,
                          verdict.lostPackets * qMax(0, slot.samplesPerPacket), m_clock());
    return true;
}

void KZDataController::emitSlotSamples(const QByteArray& packet, const DecoderSlot& slot,
                                       qint32 offset, qint32 sampleGap, qint32 lostSamples,
                                       Value16Form value16)
{
    if (!slotFitsDecoder(slot))
        return;
    const bool loss = lostSamples > 0;
    // A loss is zero-filled up to a bound, so a long gap cannot make a block of unlimited size.
    const qint32 sampleCount = loss ? std::min(lostSamples, maxZeroFillSamples)
                                    : slot.samplesPerPacket;
    if (sampleCount <= 0)
        return;
    if (!loss
        && !packetHoldsSamples(packet.size(), offset, sampleCount, slot.channelCount,
                               slot.bitsPerValue, sampleGap))
        return;

    // One block for all samples of the call, handed to the sink in one piece.
    m_block.reset(slot.channelCount);
    const qint32 valueBytes = bytesPerValue(slot.bitsPerValue);
    const auto* bytes = reinterpret_cast<const uchar*>(packet.constData());
    // Times come from the sample count, not from arrival, so delays on the link do not reach them.
    // The index is 64 bits wide because packets times samples can exceed 32.
    qint64 index = firstSampleIndex(slot.packetCount, slot.samplesPerPacket);
    double lastTime = sampleTimeMs(index, slot.sampleRate);
    qint32 position = offset;

    if (loss) {
        // Must open the block: the statistics tell a zero fill from real signal by this. It
        // carries the first missing sample's time even when the fill is cut; if 1200 were missing
        // and the bound were 1000, the fill would start 200 samples later.
        m_block.addMarker(lastTime, dataLostText);
        // Beyond the bound only the last missing samples are filled, at their own times.
        index += lostSamples - sampleCount;
    }
    for (qint32 k = 0; k < sampleCount; ++k, ++index) {
        lastTime = sampleTimeMs(index, slot.sampleRate);
        // In a loss the row is left as addSample returns it, so the zero fill relies on new rows
        // being zero.
        float* values = m_block.addSample(lastTime);
        if (!loss) {
            // The gap lies between samples, not before the first. With offset 10, two 3-byte
            // channels and a gap of 1, samples start at bytes 10 and 17.
            if (k > 0)
                position += sampleGap;
            for (qint32 c = 0; c < slot.channelCount; ++c) {
                values[c] = float(physicalValue(
                    readRawValue(bytes + position, slot.bitsPerValue, value16), slot.scale));
                position += valueBytes;
            }
        }
    }
    // lastTime now holds the time of the last filled sample.
    if (loss)
        m_block.addMarker(lastTime, dataRecoverText);
    if (m_stats)
        m_stats->onBlock(m_block);
    m_sink->takeBlock(m_block);
}
