#include "devices/bytereaders.h"

#include "lsl/lslbridge.h"
#include "lsl/samplerecords.h"

#include <algorithm>
#include <array>
#include <cstring>

// The decoder's bounds that the bridge sets: a declared channel has a place in the bridge's
// sample record, and the longest zero fill is what the bridge's buffer keeps.
static_assert(maxChannelCount == EegEmgSample::maxChannels,
              "a device's channels must fit the bridge's EEG record");
static_assert(maxZeroFillSamples == LslBridge::bufferBound,
              "the longest zero fill must be what the bridge's buffer keeps");

// The readers themselves, where the block reader can inline them (the exported functions of a
// position-independent library are not inlined into each other).
namespace {

qint32 offset24(const uchar* bytes)
{
    const qint32 unsignedValue = (qint32(bytes[0]) << 16) | (qint32(bytes[1]) << 8) | bytes[2];
    return unsignedValue - 0x800000;
}

qint32 signed16(const uchar* bytes)
{
    return qint16(quint16(bytes[0] | (bytes[1] << 8)));
}

qint32 compressed16(const uchar* bytes)
{
    const qint32 v = signed16(bytes);
    const qint32 mantissa = v >> 4; // arithmetic shift: the sign stays
    const qint32 exponent = v & 0x0F;
    return mantissa * (qint32(1) << exponent);
}

qint32 signed8(const uchar* bytes)
{
    return qint8(bytes[0]);
}

double physical(qint32 raw, double scale)
{
    return double(float(double(raw) * scale));
}

template <qint32 (*read)(const uchar*), int width>
void readEach(const uchar* bytes, qint32 count, double scale, float* out)
{
    for (qint32 i = 0; i < count; ++i, bytes += width)
        out[i] = float(physical(read(bytes), scale));
}

} // namespace

qint32 read24BitOffset(const uchar* bytes)
{
    return offset24(bytes);
}

qint32 read16LE(const uchar* bytes)
{
    return signed16(bytes);
}

qint32 readCompressed16(const uchar* bytes)
{
    return compressed16(bytes);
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
        return signed8(bytes);
    case 16:
        return form == Value16Form::Compressed ? compressed16(bytes) : signed16(bytes);
    case 24:
        return offset24(bytes);
    default:
        return 0;
    }
}

double physicalValue(qint32 raw, double scale)
{
    return physical(raw, scale);
}

void readPhysicalValues(const uchar* bytes, qint32 count, qint32 bitsPerValue, Value16Form form,
                        double scale, float* out)
{
    switch (bitsPerValue) {
    case 8:
        return readEach<signed8, 1>(bytes, count, scale, out);
    case 16:
        return form == Value16Form::Compressed ? readEach<compressed16, 2>(bytes, count, scale, out)
                                               : readEach<signed16, 2>(bytes, count, scale, out);
    case 24:
        return readEach<offset24, 3>(bytes, count, scale, out);
    default:
        std::fill(out, out + std::max(0, count), 0.0f);
    }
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

QByteArray decodeNativePayload(QStringView payload)
{
    QByteArray bytes;
    decodeNativePayload(payload, &bytes);
    return bytes;
}

void decodeNativePayload(QStringView payload, QByteArray* bytes)
{
    // Each character's 6 bits, or -1 for a character outside the alphabet.
    static constexpr auto sextets = [] {
        std::array<qint8, 128> table{};
        for (int c = 0; c < 128; ++c) {
            table[std::size_t(c)] = c >= 'A' && c <= 'Z'   ? qint8(c - 'A')
                                    : c >= 'a' && c <= 'z' ? qint8(c - 'a' + 26)
                                    : c >= '0' && c <= '9' ? qint8(c - '0' + 52)
                                    : c == '+'             ? qint8(62)
                                    : c == '/'             ? qint8(63)
                                                           : qint8(-1);
        }
        return table;
    }();
    auto sextetOf = [](char16_t c) { return c < 128 ? int(sextets[c]) : -1; };
    constexpr bool littleEndian = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    // Straight from the text's characters into the caller's storage, which a steady stream of
    // packets reuses: a byte for every 8 bits gathered, left over bits at the end dropped.
    // Skipping a character never changes what the others decode to, so wherever the bits
    // gathered make whole bytes, four characters of the alphabet in a row are three bytes.
    bytes->resize(payload.size() * 3 / 4 + 1);
    char* out = bytes->data();
    const char16_t* text = payload.utf16();
    const qsizetype length = payload.size();
    quint32 bits = 0;
    int bitCount = 0;
    for (qsizetype i = 0; i < length;) {
        // Four characters read as one 64-bit word; all of them ASCII and of the alphabet.
        while (bitCount == 0 && length - i >= 4) {
            quint64 four;
            std::memcpy(&four, text + i, sizeof four);
            if (four & 0xFF80FF80FF80FF80ull)
                break;
            const int a = sextets[(four >> (littleEndian ? 0 : 48)) & 0x7F];
            const int b = sextets[(four >> (littleEndian ? 16 : 32)) & 0x7F];
            const int c = sextets[(four >> (littleEndian ? 32 : 16)) & 0x7F];
            const int d = sextets[(four >> (littleEndian ? 48 : 0)) & 0x7F];
            if ((a | b | c | d) < 0)
                break;
            const quint32 group = quint32(a << 18 | b << 12 | c << 6 | d);
            out[0] = char(group >> 16);
            out[1] = char(group >> 8);
            out[2] = char(group);
            out += 3;
            i += 4;
        }
        if (i == length)
            break;
        const int sextet = sextetOf(text[i++]);
        if (sextet < 0)
            continue;
        bits = (bits << 6) | quint32(sextet);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            *out++ = char(bits >> bitCount);
            bits &= (1u << bitCount) - 1;
        }
    }
    bytes->resize(out - bytes->constData());
}
