#include "devices/bytereaders.h"

#include "lsl/lslbridge.h"
#include "lsl/samplerecords.h"

// The decoder's bounds that the bridge sets: a declared channel has a place in the bridge's
// sample record, and the longest zero fill is what the bridge's buffer keeps.
static_assert(maxChannelCount == EegEmgSample::maxChannels,
              "a device's channels must fit the bridge's EEG record");
static_assert(maxZeroFillSamples == LslBridge::bufferBound,
              "the longest zero fill must be what the bridge's buffer keeps");

qint32 read24BitOffset(const uchar* bytes)
{
    const qint32 unsignedValue = (qint32(bytes[0]) << 16) | (qint32(bytes[1]) << 8) | bytes[2];
    return unsignedValue - 0x800000;
}

qint32 read16LE(const uchar* bytes)
{
    return qint16(quint16(bytes[0] | (bytes[1] << 8)));
}

qint32 readCompressed16(const uchar* bytes)
{
    const qint32 v = read16LE(bytes);
    const qint32 mantissa = v >> 4; // arithmetic shift: the sign stays
    const qint32 exponent = v & 0x0F;
    return mantissa * (qint32(1) << exponent);
}

qint32 bytesPerValue(qint32 bitsPerValue)
{
    switch (bitsPerValue) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 24:
        return 3;
    default:
        return 0;
    }
}

qint32 readRawValue(const uchar* bytes, qint32 bitsPerValue, Value16Form form)
{
    switch (bitsPerValue) {
    case 8:
        return qint8(bytes[0]);
    case 16:
        return form == Value16Form::Compressed ? readCompressed16(bytes) : read16LE(bytes);
    case 24:
        return read24BitOffset(bytes);
    default:
        return 0;
    }
}

double physicalValue(qint32 raw, double scale)
{
    return double(float(double(raw) * scale));
}

bool packetHoldsSamples(qint32 packetSize, qint32 offset, qint32 samples, qint32 channelCount,
                        qint32 bitsPerValue)
{
    if (samples <= 0)
        return true;
    if (offset < 0 || channelCount < 0)
        return false;
    // 64-bit: counts from a description can multiply past 32 bits.
    const qint64 sampleBytes = qint64(channelCount) * bytesPerValue(bitsPerValue);
    return qint64(offset) + qint64(samples) * sampleBytes <= packetSize;
}

qint32 readSequence(const QByteArray& packet)
{
    const auto* bytes = reinterpret_cast<const uchar*>(packet.constData());
    return bytes[1] | (bytes[2] << 8);
}

qint32 sequenceGap(qint32 lastSequence, qint32 seq)
{
    return qint32((quint32(seq) - quint32(lastSequence)) & 0xFFFFu);
}

qint32 previousSequence(qint32 seq)
{
    return qint32((quint32(seq) + 0xFFFFu) & 0xFFFFu);
}

qint32 wrappingMulAdd(qint32 a, qint32 b, qint32 c)
{
    return qint32(quint32(a) * quint32(b) + quint32(c));
}

QByteArray decodeNativePayload(const QString& payload)
{
    // Qt's lenient mode skips every character outside the alphabet, '=' included, and goes on.
    return QByteArray::fromBase64(payload.toLocal8Bit());
}
