#pragma once

#include "devices/packettiming.h"

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QtGlobal>

// Plain functions over device packet bytes and decoder arithmetic, shared by all device
// families. They hold no state, so tests and fuzzers call them directly.

// Channels a device description may declare: as many values as the bridge's sample record
// holds (EegEmgSample::maxChannels; bytereaders.cpp asserts that they agree).
inline constexpr qint32 maxChannelCount = 64;
// Samples per packet a description may declare: the zero fill of the longest possible gap
// (32766 packets) must still be countable in 32 bits.
inline constexpr qint32 maxSamplesPerPacket = 32768;
// Zero samples one gap may emit: the bridge's buffer keeps at most this many records
// (LslBridge::bufferBound; bytereaders.cpp asserts that they agree), so a longer fill would
// only be dropped there, while emitting it would hold up the relay thread for minutes (a gap
// of 32766 packets at 32768 samples per packet is a billion samples).
// A longer gap keeps its "data lost" time and its place on the time line; only its last
// maxZeroFillSamples samples are filled.
inline constexpr qint32 maxZeroFillSamples = 32000;
// Offset of the first sample in a packet of any family: type code and sequence number.
inline constexpr qint32 packetHeaderLength = 3;

// Whether a device description fits the decoder and the bridge: a sample rate from 1 Hz to
// maxSampleRate (the time line divides by it), 0..64 channels and a countable number of
// samples per packet.
inline bool decoderCanHold(qint32 samplesPerPacket, qint32 channelCount, qint32 sampleRate)
{
    return sampleRate > 0 && sampleRate <= maxSampleRate && channelCount >= 0
        && channelCount <= maxChannelCount && samplesPerPacket <= maxSamplesPerPacket;
}

// How a family encodes a 16-bit value.
enum class Value16Form {
    SignedLittleEndian, // two's complement, low byte first
    Compressed,         // 12-bit signed mantissa, 4-bit exponent (KZRT)
};

// Unsigned 24-bit big-endian minus 0x800000: 80 00 00 is 0, 00 00 00 is -8388608.
qint32 read24BitOffset(const uchar* bytes);
// Signed 16-bit little-endian.
qint32 read16LE(const uchar* bytes);
// Signed 16-bit little-endian v read as (v >> 4) * 2^(v & 15): -67108864 to 67076096.
qint32 readCompressed16(const uchar* bytes);

// Bytes one value occupies: 1, 2 or 3 for 8, 16 and 24 bits; 0 for any other width.
qint32 bytesPerValue(qint32 bitsPerValue);
// One raw value; reads exactly bytesPerValue(bitsPerValue) bytes, none for an unknown width
// (which reads as 0).
qint32 readRawValue(const uchar* bytes, qint32 bitsPerValue, Value16Form form);
// raw * scale in double precision, rounded to single precision.
double physicalValue(qint32 raw, double scale);
// `count` values one after another from `bytes`, each physicalValue(readRawValue(...), scale)
// as a float into `out`: the width's reader is chosen once, not for every value. Reads
// count * bytesPerValue(bitsPerValue) bytes; an unknown width gives zeros.
void readPhysicalValues(const uchar* bytes, qint32 count, qint32 bitsPerValue, Value16Form form,
                        double scale, float* out);

// Whether a packet of packetSize bytes holds `samples` samples of channelCount values of
// bitsPerValue bits, one after the other from offset on. A negative offset never fits; no
// samples always fit.
bool packetHoldsSamples(qint32 packetSize, qint32 offset, qint32 samples, qint32 channelCount,
                        qint32 bitsPerValue);

// The unsigned 16-bit little-endian sequence number at packet offsets 1 and 2. The packet
// must hold at least 3 bytes.
qint32 readSequence(const QByteArray& packet);
// (seq - lastSequence) modulo 65536: 1 for the next packet, 0 for a repeat; judgeSequence
// reads it.
qint32 sequenceGap(qint32 lastSequence, qint32 seq);
// The sequence number before seq: 65535 before 0.
qint32 previousSequence(qint32 seq);

// a * b + c in 32-bit integer arithmetic that wraps around instead of overflowing.
qint32 wrappingMulAdd(qint32 a, qint32 b, qint32 c);

// Base64 (standard alphabet) of the payload. Every character outside the alphabet, padding
// and every non-ASCII character included, is skipped, so decoding never fails; bits left over
// at the end that make no whole byte are dropped.
QByteArray decodeNativePayload(QStringView payload);
// The same into `bytes`, whose storage is reused.
void decodeNativePayload(QStringView payload, QByteArray* bytes);
