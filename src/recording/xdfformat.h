#pragma once

#include "lsl/streamdescription.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// The XDF 1.0 file format as pure functions: the magic, each chunk kind with its bytes, and the
// XML texts of the file header, stream headers and stream footers. Everything is little-endian.
// A chunk is [count of length bytes: 1, 4 or 8][length][tag: uint16][content]; the length
// counts the tag and the content.
namespace Xdf {

enum class Tag : std::uint16_t {
    FileHeader = 1,
    StreamHeader = 2,
    Samples = 3,
    ClockOffset = 4,
    Boundary = 5,
    StreamFooter = 6,
};

// "XDF:", the first four bytes of every file.
QByteArray magic();

// A variable-length count: 1 byte when it fits, else 4, else 8, preceded by that byte count.
QByteArray varLength(std::uint64_t value);

// One chunk with its length prefix.
QByteArray chunk(Tag tag, const QByteArray& content);

// The file header chunk: XML with the format version 1.0 and `datetime` (ISO 8601).
QByteArray fileHeaderChunk(const QString& datetime);

// What the stream header says beyond the stream's own description, as liblsl would tell a
// recorder: the stream's unique id, when it was created (LSL clock seconds) and on which host.
struct StreamOrigin {
    QString uid;
    double createdAt = 0.0;
    QString hostname;
    QString sessionId = QStringLiteral("default");
};

// The XML of a stream header: the stream's <info> as an LSL stream info gives it.
QByteArray streamHeaderXml(const StreamDescription& description, const StreamOrigin& origin);
QByteArray streamHeaderChunk(std::uint32_t streamId, const QByteArray& xml);

// A samples chunk of a float32 stream: `count` samples of `channels` values, sample after
// sample with `stride` floats from one sample's first value to the next one's, each with its
// own time stamp.
QByteArray floatSamplesChunk(std::uint32_t streamId, const float* values, int channels,
                             int stride, const double* stamps, int count);
// A samples chunk of a numeric stream of any width (int8 to int64, float32, double64):
// `count` samples of `channels` values of `valueBytes` each, one after another in `values` in
// the host's byte order, each sample with its own time stamp.
QByteArray numericSamplesChunk(std::uint32_t streamId, const void* values, int valueBytes,
                               int channels, const double* stamps, int count);
// The bytes of one value of a liblsl channel format (1 to 8), 0 for string and unknown codes.
int channelFormatBytes(int code);
// A samples chunk of a string stream: `count` samples of `channels` texts, sample after sample
// in `texts` (UTF-8), each with its own time stamp.
QByteArray stringSamplesChunk(std::uint32_t streamId, const QList<QByteArray>& texts,
                              int channels, const double* stamps, int count);

// The offset between the stream's clock and the recorder's at `collectionTime` (recorder
// clock seconds): 0 for the hub's own streams, which it stamps on its own clock; what
// time_correction measured for a stream read from another program.
QByteArray clockOffsetChunk(std::uint32_t streamId, double collectionTime, double offset);

// The boundary chunk: a fixed 16-byte id a reader scans for to resume after a damaged part.
QByteArray boundaryChunk();

// What a stream footer records about the samples written.
struct StreamSummary {
    double firstStamp = 0.0;
    double lastStamp = 0.0;
    std::uint64_t sampleCount = 0;
    struct Offset {
        double time = 0.0;
        double value = 0.0;
    };
    QList<Offset> clockOffsets;
};

// Samples per second between the first and last stamps; 0 with fewer than two samples or no
// time between them.
double measuredRate(const StreamSummary& summary);

QByteArray streamFooterXml(const StreamSummary& summary);
QByteArray streamFooterChunk(std::uint32_t streamId, const QByteArray& xml);

// A number as the XML texts write it: the shortest text that reads back as the same double.
QString numberText(double value);

} // namespace Xdf
