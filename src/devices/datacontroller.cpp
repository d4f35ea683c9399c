#include "devices/datacontroller.h"

#include "devices/channellist.h"
#include "devices/devicestats.h"
#include "lsl/lslapi.h"
#include "lsl/lslbridge.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A device clock further than this from its nominal rate is worth a line in the log, once a
// run: it is beyond what a crystal drifts and points at a device without one.
constexpr double clockOffLogPpm = 5000.0;

const QString dataLostText = QStringLiteral("data lost");
const QString dataRecoverText = QStringLiteral("data recover");

} // namespace

DataController::DataController(const DeviceFamily& family, std::unique_ptr<LslBridge> bridge)
    : m_family(family), m_bridge(std::move(bridge)), m_sink(m_bridge.get())
{
}

void DataController::setStats(std::shared_ptr<DeviceStats> stats, MonitorClock clock)
{
    m_stats = std::move(stats);
    m_clock = clock ? clock : &monitorClockMs;
}

SampleSink* DataController::defaultSink() const
{
    return m_bridge.get();
}

DataController::~DataController()
{
    if (m_stats)
        m_stats->clearStreams(); // they close with the bridge
    // At once, in this thread: a deferred deletion posted while the relay thread stops would
    // never run. The bridge's queued notices go with it; its push thread only holds the run.
    if (m_bridge)
        m_bridge->close();
    m_bridge.reset();
}

void DataController::setupStream(const QString& appId, const QString& model,
                                 const QString& serial)
{
    m_deviceInfo.appId = appId;
    m_deviceInfo.serial = serial;
    m_deviceInfo.model = model;
    m_deviceInfo.eegChannelCount = 0;
    m_deviceInfo.eegSampleRate = 0;
    m_deviceInfo.nominalStamps = m_stampMode == StampMode::Nominal;
    if (m_bridge)
        m_bridge->start(m_deviceInfo);
}

void DataController::start()
{
    resetCounters();
    m_deviceInfo.nominalStamps = m_stampMode == StampMode::Nominal;
    if (m_stats)
        m_stats->beginRun(m_clock());
    if (m_bridge)
        m_bridge->startOrUpdate(m_deviceInfo);
}

void DataController::stop()
{
    if (m_stats) {
        m_stats->setState(DeviceState::Stopped, m_clock());
        m_stats->clearStreams();
    }
    if (m_bridge)
        m_bridge->close();
}

void DataController::resetCounters()
{
    m_slot.packetCount = 0;
    m_slot.lastSequence = 0;
    m_slot.firstOfRun = true;
    m_slot.inLateBurst = false;
    m_timeBase.reset();
    m_clockOffReported = false;
}

void DataController::takeArrival(const DecoderSlot& slot, qint64 lastIndex)
{
    const double arrival = m_stampClock ? m_stampClock()
                           : m_bridge   ? m_bridge->clock()
                                        : lslApi().clock();
    if (m_stampMode == StampMode::Nominal) {
        if (slot.firstOfRun)
            m_anchor = arrival;
        return;
    }
    if (!m_timeBase)
        m_timeBase.emplace(double(slot.sampleRate));
    m_timeBase->addPacket(lastIndex, arrival);
    if (m_stats)
        m_stats->setClockEstimate(m_timeBase->measuredRate(), m_timeBase->clockErrorPpm(),
                                  m_timeBase->rateMeasured(), m_timeBase->lag());
    if (!m_clockOffReported && m_timeBase->rateMeasured()
        && qAbs(m_timeBase->clockErrorPpm()) > clockOffLogPpm) {
        m_clockOffReported = true;
        qWarning().noquote()
            << QStringLiteral("App %1 device clock is %2 % off its nominal rate: %3 Hz "
                              "measured, %4 Hz nominal")
                   .arg(m_deviceInfo.appId)
                   .arg(m_timeBase->clockErrorPpm() / 1e4, 0, 'f', 2)
                   .arg(m_timeBase->measuredRate(), 0, 'f', 3)
                   .arg(slot.sampleRate);
    }
}

double DataController::stampOf(qint64 index, qint32 sampleRate)
{
    if (m_stampMode == StampMode::Nominal || !m_timeBase)
        return m_anchor + sampleTimeMs(index, sampleRate) / 1000.0;
    return m_timeBase->stamp(index);
}

quint32 DataController::latePackets() const
{
    return m_slot.latePackets;
}

void DataController::setDataInfo(qint32 typeCode, qint32 samplesPerPacket, qint32 channelCount,
                                 qint32 sampleRate, qint32 bitsPerValue, double scale,
                                 const QString& channelNames)
{
    if (typeCode != m_family.typeCode
        || !decoderCanHold(samplesPerPacket, channelCount, sampleRate))
        return;
    const int kind = m_family.channelKind;
    m_slot.enabled = true;
    m_slot.typeCode = typeCode;
    m_slot.channelCount = channelCount;
    m_slot.samplesPerPacket = samplesPerPacket;
    m_slot.sampleRate = sampleRate;
    m_slot.bitsPerValue = bitsPerValue;
    m_slot.scale = scale;
    m_deviceInfo.eegChannelCount = channelCount;
    m_deviceInfo.eegSampleRate = sampleRate;
    m_deviceInfo.dataType = kind;
    // A family with numbered channels ignores the names a description carries.
    const QStringList names =
        m_family.namedChannels ? splitChannelNames(channelNames) : QStringList();
    m_deviceInfo.channels = buildChannelList(channelCount, kind, sampleRate, names);
    if (m_stats) {
        QStringList labels;
        for (const ChannelInfo& channel : std::as_const(m_deviceInfo.channels))
            labels << channel.label;
        // A signed converter reaches -2^(bits-1) x scale and (2^(bits-1) - 1) x scale. 16-bit
        // values may come compressed (a mantissa and an exponent), whose range is a format's
        // and not a converter's, so such a family's range is left unknown.
        const bool plainValues =
            bitsPerValue == 8 || bitsPerValue == 24
            || (bitsPerValue == 16 && m_family.value16 == Value16Form::SignedLittleEndian);
        m_stats->describe(channelCount, sampleRate, labels,
                          m_deviceInfo.channels.value(0).unit,
                          plainValues ? converterRange(bitsPerValue, scale) : ConverterRange());
    }
}

void DataController::onNativeData(QStringView payload)
{
    decodeNativePayload(payload, &m_packet);
    if (m_packet.isEmpty() || uchar(m_packet.at(0)) != m_family.typeCode)
        return;
    processPacket(m_packet);
}

// The slot's counts passed decoderCanHold when its description was taken (setDataInfo), so
// they fit the sample record and the 32-bit zero fill.
bool DataController::processPacket(const QByteArray& packet)
{
    DecoderSlot& slot = m_slot;
    if (!slot.enabled)
        return false;
    if (packet.size() < packetHeaderLength
        || !packetHoldsSamples(packet.size(), packetHeaderLength, slot.samplesPerPacket,
                               slot.channelCount, slot.bitsPerValue))
        return false;
    const qint32 seq = readSequence(packet);
    const SequenceVerdict verdict = judgeSequence(slot.firstOfRun, slot.lastSequence, seq);
    if (verdict.step == SequenceStep::Repeat)
        return false;
    if (verdict.step == SequenceStep::Late) {
        ++slot.latePackets;
        if (m_stats)
            m_stats->onLatePacket();
        if (!slot.inLateBurst)
            qWarning().noquote() << QStringLiteral("App %1 dropped late packet %2 after %3")
                                        .arg(m_deviceInfo.appId)
                                        .arg(seq)
                                        .arg(slot.lastSequence);
        slot.inLateBurst = true;
        return false;
    }
    slot.inLateBurst = false;
    if (slot.samplesPerPacket > 0) {
        const qint32 packetIndex = wrappingMulAdd(1, slot.packetCount, verdict.lostPackets);
        takeArrival(slot, firstSampleIndex(packetIndex, slot.samplesPerPacket)
                              + slot.samplesPerPacket - 1);
    }
    if (verdict.lostPackets > 0) {
        // At most 32766 lost packets of at most 32768 samples: the count fits in 32 bits.
        const qint32 lostSamples =
            slot.samplesPerPacket > 0 ? verdict.lostPackets * slot.samplesPerPacket : 0;
        emitSamples(packet, lostSamples);
        slot.lastSequence = previousSequence(seq);
        slot.packetCount = wrappingMulAdd(1, slot.packetCount, verdict.lostPackets);
    }
    emitSamples(packet, 0);
    slot.lastSequence = seq;
    slot.packetCount = wrappingMulAdd(1, slot.packetCount, 1);
    slot.firstOfRun = false;
    if (m_stats)
        m_stats->onPacket(slot.samplesPerPacket, verdict.lostPackets,
                          verdict.lostPackets * qMax(0, slot.samplesPerPacket), m_clock());
    return true;
}

void DataController::emitSamples(const QByteArray& packet, qint32 lostSamples)
{
    const DecoderSlot& slot = m_slot;
    const Value16Form value16 = m_family.value16;
    const bool loss = lostSamples > 0;
    // processPacket checked that the packet holds its samples.
    const qint32 sampleCount = loss ? std::min(lostSamples, maxZeroFillSamples)
                                    : slot.samplesPerPacket;
    if (sampleCount <= 0)
        return;

    // One block for all samples of the call, handed to the sink in one piece.
    m_block.reset(slot.channelCount);
    const qint32 valueBytes = bytesPerValue(slot.bitsPerValue);
    const auto* bytes = reinterpret_cast<const uchar*>(packet.constData());
    qint64 index = firstSampleIndex(slot.packetCount, slot.samplesPerPacket);
    double lastTime = sampleTimeMs(index, slot.sampleRate);
    qint32 position = packetHeaderLength;

    double lastStamp = 0.0;
    if (loss) {
        m_block.addMarker(lastTime, dataLostText, stampOf(index, slot.sampleRate),
                          MarkerKind::Loss);
        // Beyond the bound only the last missing samples are filled, at their own times.
        index += lostSamples - sampleCount;
    }
    for (qint32 k = 0; k < sampleCount; ++k, ++index) {
        lastTime = sampleTimeMs(index, slot.sampleRate);
        lastStamp = stampOf(index, slot.sampleRate);
        float* values = m_block.addSample(lastTime, lastStamp);
        if (!loss) {
            readPhysicalValues(bytes + position, slot.channelCount, slot.bitsPerValue, value16,
                               slot.scale, values);
            position += slot.channelCount * valueBytes;
        }
    }
    if (loss)
        m_block.addMarker(lastTime, dataRecoverText, lastStamp);
    // The samples go on their way first; the monitor's figures do not hold them up.
    if (m_sink)
        m_sink->takeBlock(m_block);
    if (m_stats)
        m_stats->onBlock(m_block);
}
