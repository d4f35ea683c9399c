/*
 * Builds the pieces of an XDF file in memory; the caller writes them out in order, with magic()
 * first and a stream's header before its samples. Each chunk function gathers its content and
 * passes it to chunk(), which adds the length and the tag. The XML of stream headers and footers
 * is built separately and handed to the matching chunk function. No state is kept between calls,
 * so the caller must use the same stream id in all chunks of one stream.
 */
#include "recording/xdfformat.h"

#include <QLocale>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace Xdf {

namespace {

// Writes as many bytes as T has, so callers cast to the width the format wants: std::uint16_t(3)
// becomes 03 00. The assertion turns away enums, which is why chunk() casts its tag.
template <typename T>
void appendLittle(QByteArray& out, T value)
{
    static_assert(std::is_arithmetic_v<T>);
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
#if Q_BYTE_ORDER == Q_BIG_ENDIAN
    std::reverse(bytes, bytes + sizeof(T));
#endif
    out.append(reinterpret_cast<const char*>(bytes), int(sizeof(T)));
}

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// liblsl's names of its channel formats, by code.
QString channelFormatName(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("float32");
    case 2:
        return QStringLiteral("double64");
    case 3:
        return QStringLiteral("string");
    case 4:
        return QStringLiteral("int32");
    case 5:
        return QStringLiteral("int16");
    case 6:
        return QStringLiteral("int8");
    case 7:
        return QStringLiteral("int64");
    default:
        return QStringLiteral("undefined");
    }
}

// Writes one element per line, indented by `depth` tabs, and calls itself for nested ones. A value
// element is written as such even if it has children, which are then left out; an empty value
// still gets an opening and a closing tag.
void appendElements(QString& out, const QList<MetaElement>& elements, int depth)
{
    const QString indent(depth, QLatin1Char('\t'));
    for (const MetaElement& element : elements) {
        const QString name = escaped(element.name);
        if (element.isValue) {
            out += indent + QLatin1Char('<') + name + QLatin1Char('>') + escaped(element.value)
                + QStringLiteral("</") + name + QStringLiteral(">\n");
        } else if (element.children.isEmpty()) {
            out += indent + QLatin1Char('<') + name + QStringLiteral(" />\n");
        } else {
            out += indent + QLatin1Char('<') + name + QStringLiteral(">\n");
            appendElements(out, element.children, depth + 1);
            out += indent + QStringLiteral("</") + name + QStringLiteral(">\n");
        }
    }
}

// `name` fills both tags. Both arguments are replaced in a single pass, so a value that itself
// contains "%1" or "%2" stays as it is.
QString valueLine(const char* name, const QString& value)
{
    return QStringLiteral("\t<%1>%2</%1>\n").arg(QLatin1String(name), escaped(value));
}

} // namespace

// QString::number ignores the user's locale, so the decimal separator is always a point.
QString numberText(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QByteArray magic()
{
    return QByteArrayLiteral("XDF:");
}

// 255 becomes 01 FF, while 256 becomes 04 00 01 00 00. There is no two-byte form, because the
// format knows only lengths of 1, 4 and 8 bytes.
QByteArray varLength(std::uint64_t value)
{
    QByteArray out;
    if (value <= 0xFF) {
        out.append(char(1));
        appendLittle(out, std::uint8_t(value));
    } else if (value <= 0xFFFFFFFFu) {
        out.append(char(4));
        appendLittle(out, std::uint32_t(value));
    } else {
        out.append(char(8));
        appendLittle(out, value);
    }
    return out;
}

QByteArray chunk(Tag tag, const QByteArray& content)
{
    // The 2 is the tag's size. Content of 253 bytes still gets a one-byte length (255); 254 bytes
    // makes 256 and needs the four-byte form.
    QByteArray out = varLength(std::uint64_t(content.size()) + 2);
    out.reserve(out.size() + 2 + content.size());
    appendLittle(out, std::uint16_t(tag));
    out.append(content);
    return out;
}

QByteArray fileHeaderChunk(const QString& datetime)
{
    const QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<info>\n")
        + valueLine("version", QStringLiteral("1.0")) + valueLine("datetime", datetime)
        + QStringLiteral("</info>\n");
    return chunk(Tag::FileHeader, xml.toUtf8());
}

// The result is the bare XML, without stream id or chunk framing; streamHeaderChunk adds those.
// Channel count and format matter most here, because samples chunks repeat neither and a reader
// cannot split them without this text.
QByteArray streamHeaderXml(const StreamDescription& description, const StreamOrigin& origin)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<info>\n");
    xml += valueLine("name", description.name);
    xml += valueLine("type", description.type);
    xml += valueLine("channel_count", QString::number(description.channelCount));
    xml += valueLine("channel_format", channelFormatName(description.channelFormat));
    xml += valueLine("source_id", description.sourceId);
    xml += valueLine("nominal_srate", numberText(description.nominalRate));
    xml += valueLine("version", QStringLiteral("1.1"));
    xml += valueLine("created_at", numberText(origin.createdAt));
    xml += valueLine("uid", origin.uid);
    xml += valueLine("session_id", origin.sessionId);
    xml += valueLine("hostname", origin.hostname);
    // Address and port elements carry no real values; they are present so that the text has the
    // fields of an LSL stream info.
    xml += QStringLiteral("\t<v4address />\n");
    xml += valueLine("v4data_port", QStringLiteral("0"));
    xml += valueLine("v4service_port", QStringLiteral("0"));
    xml += QStringLiteral("\t<v6address />\n");
    xml += valueLine("v6data_port", QStringLiteral("0"));
    xml += valueLine("v6service_port", QStringLiteral("0"));
    if (description.desc.isEmpty()) {
        xml += QStringLiteral("\t<desc />\n");
    } else {
        xml += QStringLiteral("\t<desc>\n");
        // Depth 2 places the children one tab deeper than the <desc> line.
        appendElements(xml, description.desc, 2);
        xml += QStringLiteral("\t</desc>\n");
    }
    xml += QStringLiteral("</info>\n");
    return xml.toUtf8();
}

QByteArray streamHeaderChunk(std::uint32_t streamId, const QByteArray& xml)
{
    QByteArray content;
    appendLittle(content, streamId);
    content.append(xml);
    return chunk(Tag::StreamHeader, content);
}

// `stride` may exceed `channels`; the floats between are skipped. With 2 channels and a stride of
// 8, sample 3 starts at float 24 and floats 24 and 25 are written. `count` must not be negative,
// since it is cast to an unsigned number.
QByteArray floatSamplesChunk(std::uint32_t streamId, const float* values, int channels,
                             int stride, const double* stamps, int count)
{
    QByteArray content;
    // An upper bound: 4 bytes of stream id, at most 9 for the count, and per sample 1 + 8 for the
    // stamp plus its values. Ten samples of 2 channels reserve 183 bytes and use 176, as a count
    // of 10 takes only 2.
    content.reserve(4 + 9 + count * (9 + channels * 4));
    appendLittle(content, streamId);
    content.append(varLength(std::uint64_t(count)));
    for (int i = 0; i < count; ++i) {
        content.append(char(8)); // the sample carries its own time stamp
        appendLittle(content, stamps[i]);
        // The factors are widened before multiplying, so the offset is not limited to the range of
        // int.
        const float* sample = values + std::size_t(i) * std::size_t(stride);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        content.append(reinterpret_cast<const char*>(sample), channels * int(sizeof(float)));
#else
        for (int c = 0; c < channels; ++c)
            appendLittle(content, sample[c]);
#endif
    }
    return chunk(Tag::Samples, content);
}

// A result of 0 means the values have no fixed width. It must not be passed on as `valueBytes`, or
// numericSamplesChunk would write stamps without values.
int channelFormatBytes(int code)
{
    switch (code) {
    case 1:
    case 4:
        return 4;
    case 2:
    case 7:
        return 8;
    case 5:
        return 2;
    case 6:
        return 1;
    default:
        return 0;
    }
}

// Works on raw bytes, so `valueBytes` must match the format named in the stream header. Unlike
// floatSamplesChunk it has no stride: samples must be packed. Three int16 channels make
// sampleBytes 6, and each sample takes 9 + 6 = 15 bytes in the chunk.
QByteArray numericSamplesChunk(std::uint32_t streamId, const void* values, int valueBytes,
                               int channels, const double* stamps, int count)
{
    const std::size_t sampleBytes = std::size_t(valueBytes) * std::size_t(channels);
    QByteArray content;
    content.reserve(int(4 + 9 + std::size_t(count) * (9 + sampleBytes)));
    appendLittle(content, streamId);
    content.append(varLength(std::uint64_t(count)));
    const char* sample = static_cast<const char*>(values);
    for (int i = 0; i < count; ++i, sample += sampleBytes) {
        content.append(char(8));
        appendLittle(content, stamps[i]);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        content.append(sample, int(sampleBytes));
#else
        for (int c = 0; c < channels; ++c) {
            const char* value = sample + std::size_t(c) * std::size_t(valueBytes);
            // Each value is reversed on its own; reversing a whole sample would also swap its
            // channels.
            for (int b = valueBytes - 1; b >= 0; --b)
                content.append(value[b]);
        }
#endif
    }
    return chunk(Tag::Samples, content);
}

// `texts` must hold at least `count` * `channels` entries: with 2 channels, channel 1 of sample 3
// is entry 7.
QByteArray stringSamplesChunk(std::uint32_t streamId, const QList<QByteArray>& texts,
                              int channels, const double* stamps, int count)
{
    QByteArray content;
    appendLittle(content, streamId);
    content.append(varLength(std::uint64_t(count)));
    for (int i = 0; i < count; ++i) {
        content.append(char(8));
        appendLittle(content, stamps[i]);
        for (int c = 0; c < channels; ++c) {
            const QByteArray& text = texts.at(i * channels + c);
            // The length counts UTF-8 bytes, not characters, and no terminator follows. An empty
            // text is written as 01 00.
            content.append(varLength(std::uint64_t(text.size())));
            content.append(text);
        }
    }
    return chunk(Tag::Samples, content);
}

// The content is 4 + 8 + 8 = 20 bytes. The two doubles look alike to a reader, so their order,
// time before offset, must stay.
QByteArray clockOffsetChunk(std::uint32_t streamId, double collectionTime, double offset)
{
    QByteArray content;
    appendLittle(content, streamId);
    appendLittle(content, collectionTime);
    appendLittle(content, offset);
    return chunk(Tag::ClockOffset, content);
}

QByteArray boundaryChunk()
{
    static const unsigned char id[16] = {0x43, 0xA5, 0x46, 0xDC, 0xCB, 0xF5, 0x41, 0x0F,
                                         0xB3, 0x0E, 0xD5, 0x46, 0x73, 0x83, 0xCB, 0xE4};
    // The size is given explicitly because the id is raw bytes, not terminated text. With a length
    // of 18 (16 + the tag) the whole chunk takes 20 bytes.
    return chunk(Tag::Boundary, QByteArray(reinterpret_cast<const char*>(id), 16));
}

double measuredRate(const StreamSummary& summary)
{
    const double span = summary.lastStamp - summary.firstStamp;
    // The negated comparison also catches a NaN span. The count is unsigned, so without the first
    // test 0 - 1 would wrap to a huge number.
    if (summary.sampleCount < 2 || !(span > 0.0))
        return 0.0;
    // n stamps enclose n - 1 intervals: 1001 samples from 10.0 to 12.0 s give 1000 / 2 = 500.
    return double(summary.sampleCount - 1) / span;
}

// The summary has to be complete when this is called, as the totals and the rate are taken from it
// as it stands. With no samples, the stamps are written as whatever the summary holds, 0 by
// default.
QByteArray streamFooterXml(const StreamSummary& summary)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<info>\n");
    xml += valueLine("first_timestamp", numberText(summary.firstStamp));
    xml += valueLine("last_timestamp", numberText(summary.lastStamp));
    xml += valueLine("sample_count", QString::number(summary.sampleCount));
    xml += valueLine("measured_srate", numberText(measuredRate(summary)));
    if (summary.clockOffsets.isEmpty()) {
        xml += QStringLiteral("\t<clock_offsets />\n");
    } else {
        xml += QStringLiteral("\t<clock_offsets>\n");
        for (const StreamSummary::Offset& offset : summary.clockOffsets) {
            xml += QStringLiteral("\t\t<offset><time>%1</time><value>%2</value></offset>\n")
                       .arg(numberText(offset.time), numberText(offset.value));
        }
        xml += QStringLiteral("\t</clock_offsets>\n");
    }
    xml += QStringLiteral("</info>\n");
    return xml.toUtf8();
}

// `streamId` ties the footer to its stream; the XML from streamFooterXml does not name it.
QByteArray streamFooterChunk(std::uint32_t streamId, const QByteArray& xml)
{
    QByteArray content;
    appendLittle(content, streamId);
    content.append(xml);
    return chunk(Tag::StreamFooter, content);
}

} // namespace Xdf
