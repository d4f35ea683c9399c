// libFuzzer harness over both device decoders: arbitrary descriptions, payload texts and raw
// packets, plus the byte readers on their own. ASan catches any read past a packet or write
// past a sample; the checks below abort on decoder output that breaks its contract with the
// bridge.
#include "devices/bytereaders.h"
#include "devices/datacontroller.h"
#include "emissionchecker.h"
#include "lsl/sampleblock.h"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Emissions one input may cause before the harness stops feeding it; a long zero fill is
// legitimate work, not a finding, and would only slow the search down.
constexpr long emissionBudget = 100000;

QByteArray toBytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

qint32 pickTypeCode(FuzzedDataProvider& in)
{
    // A family's own code, or any other.
    const std::vector<DeviceFamily>& families = deviceFamilies();
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, families.size() + 1);
    if (pick < families.size())
        return families[pick].typeCode;
    return in.ConsumeIntegral<qint32>();
}

qint32 pickRate(FuzzedDataProvider& in)
{
    static const qint32 rates[] = {-1, 0, 1, 250, 300, 500, 1000, 1001, 2000};
    if (in.ConsumeBool())
        return in.PickValueInArray(rates);
    return in.ConsumeIntegral<qint32>();
}

qint32 pickBits(FuzzedDataProvider& in)
{
    static const qint32 widths[] = {8, 16, 24, 12, 0, -8, 32};
    if (in.ConsumeIntegralInRange(0, 7) != 0)
        return in.PickValueInArray(widths);
    return in.ConsumeIntegral<qint32>();
}

qint32 pickChannels(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange(0, 7) != 0)
        return in.ConsumeIntegralInRange<qint32>(-2, 140);
    return in.ConsumeIntegral<qint32>();
}

qint32 pickSamplesPerPacket(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange(0, 15) != 0)
        return in.ConsumeIntegralInRange<qint32>(-2, 12);
    return in.ConsumeIntegral<qint32>();
}

// Mostly a stream's next few numbers (repeats and reordering included), now and then a jump
// anywhere: random numbers alone would make nearly every packet a zero fill of thousands.
quint16 pickSequence(FuzzedDataProvider& in, quint16& next)
{
    if (in.ConsumeIntegralInRange(0, 31) == 0)
        next = in.ConsumeIntegral<quint16>();
    else
        next = quint16(next + in.ConsumeIntegralInRange(-1, 3));
    return next;
}

QByteArray pickPacket(FuzzedDataProvider& in, quint16& next)
{
    QByteArray packet;
    if (in.ConsumeIntegralInRange(0, 7) != 0) {
        packet.append(char(pickTypeCode(in)));
        const quint16 seq = pickSequence(in, next);
        packet.append(char(seq & 0xFF));
        packet.append(char(seq >> 8));
    }
    packet.append(toBytes(in.ConsumeRandomLengthString(400)));
    return packet;
}

void fuzzReaders(FuzzedDataProvider& in)
{
    // Each reader gets a heap copy of exactly the bytes it may read.
    const qint32 bits = pickBits(in);
    const std::vector<uchar> value = in.ConsumeBytes<uchar>(size_t(bytesPerValue(bits)));
    if (value.size() == size_t(bytesPerValue(bits))) {
        const uchar* bytes = value.empty() ? nullptr : value.data();
        const qint32 raw = readRawValue(bytes, bits, Value16Form::SignedLittleEndian);
        const qint32 packed = readRawValue(bytes, bits, Value16Form::Compressed);
        check(raw >= -8388608 && raw <= 8388607, "raw value out of range");
        check(packed >= -67108864 && packed <= 67076096, "compressed value out of range");
        physicalValue(raw, in.ConsumeFloatingPoint<double>());
    }
    const qint32 last = in.ConsumeIntegralInRange<qint32>(0, 65535);
    const qint32 seq = in.ConsumeIntegralInRange<qint32>(0, 65535);
    const qint32 gap = sequenceGap(last, seq);
    check(gap >= 0 && gap <= 65535 && (gap == 0) == (last == seq), "sequence gap");
    check(sequenceGap(previousSequence(seq), seq) == 1, "previous sequence");
    const bool firstOfRun = in.ConsumeBool();
    const SequenceVerdict verdict = judgeSequence(firstOfRun, last, seq);
    check(firstOfRun == (verdict.step == SequenceStep::First), "first packet of a run");
    check(firstOfRun || (verdict.step == SequenceStep::Repeat) == (last == seq), "repeat");
    check(verdict.lostPackets >= 0 && verdict.lostPackets < sequenceHalfRange - 1
              && (verdict.step == SequenceStep::Next || verdict.lostPackets == 0),
          "lost packets");
    const qint32 rate = in.ConsumeIntegral<qint32>();
    const qint64 index = in.ConsumeIntegralInRange<qint64>(0, qint64(1) << 48);
    const double time = sampleTimeMs(index, rate);
    check(std::isfinite(time) && time >= 0.0 && (time == 0.0) == (index == 0 || rate <= 0),
          "sample time");
    wrappingMulAdd(in.ConsumeIntegral<qint32>(), in.ConsumeIntegral<qint32>(),
                   in.ConsumeIntegral<qint32>());
    packetHoldsSamples(in.ConsumeIntegral<qint32>(), in.ConsumeIntegral<qint32>(),
                       in.ConsumeIntegral<qint32>(), in.ConsumeIntegral<qint32>(),
                       in.ConsumeIntegral<qint32>());
}

// Replays each block to the checker as the emissions it holds, in order, with every sample's
// values widened into the buffer of a record's width the checker reads.
struct ReplaySink : SampleSink {
    explicit ReplaySink(EmissionChecker& checker) : checker(checker) {}
    void takeBlock(const SampleBlock& block) override
    {
        check(block.channelCount >= 0 && block.channelCount <= maxChannelCount,
              "block channel count");
        check(block.values.size()
                  == std::size_t(block.sampleCount()) * std::size_t(block.channelCount),
              "block values");
        check(block.stamps.size() == std::size_t(block.sampleCount()), "one stamp per sample");
        std::size_t marker = 0;
        for (int i = 0; i <= block.sampleCount(); ++i) {
            for (; marker < block.markers.size() && block.markers[marker].position <= i; ++marker)
                checker.onEvent(0, block.markers[marker].text);
            if (i == block.sampleCount())
                break;
            double values[maxChannelCount] = {};
            const float* given = block.sampleValues(i);
            for (int c = 0; c < block.channelCount; ++c)
                values[c] = double(given[c]);
            checker.onSample(block.times[std::size_t(i)], values);
        }
    }
    EmissionChecker& checker;
};

void fuzzController(FuzzedDataProvider& in)
{
    const std::vector<DeviceFamily>& families = deviceFamilies();
    auto controller = std::make_unique<DataController>(
        families[in.ConsumeIntegralInRange<std::size_t>(0, families.size() - 1)]);
    EmissionChecker checker;
    quint16 nextSequence = in.ConsumeBool() ? 0 : in.ConsumeIntegral<quint16>();
    ReplaySink sink(checker);
    controller->setSampleSink(&sink);

    while (in.remaining_bytes() > 0 && checker.emissions < emissionBudget) {
        const long before = checker.emissions;
        // What the bridge reads per sample of the controller's own slot.
        checker.valuesPerSample = controller->deviceInfo().eegChannelCount;
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            const qint32 typeCode = pickTypeCode(in);
            const qint32 samplesPerPacket = pickSamplesPerPacket(in);
            const qint32 channels = pickChannels(in);
            const qint32 rate = pickRate(in);
            const qint32 bits = pickBits(in);
            const double scale = in.ConsumeFloatingPoint<double>();
            const QString names = QString::fromUtf8(toBytes(in.ConsumeRandomLengthString(80)));
            controller->setDataInfo(typeCode, samplesPerPacket, channels, rate, bits, scale,
                                    names);
            const DeviceInfo& info = controller->deviceInfo();
            check(info.eegChannelCount >= 0 && info.eegChannelCount <= maxChannelCount,
                  "channel count the bridge cannot hold");
            check(info.channels.size() == info.eegChannelCount, "channel list size");
            break;
        }
        case 1:
            controller->onNativeData(
                QString::fromUtf8(toBytes(in.ConsumeRandomLengthString(600))));
            break;
        case 2: {
            QByteArray text = pickPacket(in, nextSequence).toBase64();
            if (in.ConsumeBool() && !text.isEmpty())
                text.insert(in.ConsumeIntegralInRange<qsizetype>(0, text.size()),
                            toBytes(in.ConsumeRandomLengthString(8)));
            controller->onNativeData(QString::fromLatin1(text));
            break;
        }
        case 3:
            controller->resetCounters();
            break;
        case 4: {
            // A raw packet past the Base64 step, of any length and type code.
            const bool decoded = controller->processPacket(pickPacket(in, nextSequence));
            if (!decoded)
                check(checker.emissions == before, "dropped packet emitted");
            break;
        }
        }
        check(checker.emissions == before || !checker.inLoss, "loss left open");
    }
    controller.reset();
    // Without an event loop the bridge's deferred deletion runs only when asked for; the
    // second call lets Qt drop its emptied posted-event list, which otherwise keeps growing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
}

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(dropMessage);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        fuzzReaders(in);
    fuzzController(in);
    return 0;
}
