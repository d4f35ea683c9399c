/*
 * Pins the bytes and texts of the XDF recording format. Binary tests build the expected chunk by
 * hand, from little-endian hex and raw doubles, and compare it with what the Xdf functions return.
 * The sample tests wrap their hand-made content with Xdf::chunk, whose own length and tag bytes
 * are checked against literal hex in chunks(), so a failure there can explain failures in the
 * others. Further tests cover the measured rate, the header and footer XML, and numbers written as
 * text and read back.
 */
#include "recording/xdfformat.h"

#include <QtTest>

#include <cstring>

namespace {

// Adjacent string literals are joined before the call, so callers can split the digits at field
// borders without changing the bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class TestXdfFormat : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void varLengths_data();
    void varLengths();
    void chunks_data();
    void chunks();
    void floatSamplesLayout();
    void stringSamplesLayout();
    void numericSamples_data();
    void numericSamples();
    void measuredRates_data();
    void measuredRates();
    void footerXml();
    void headerXml();
    void numbersRoundTrip_data();
    void numbersRoundTrip();
};

// The first byte tells how many length bytes follow, 1, 4 or 8, and the value comes after it in
// little-endian order. For 256, which is 0x100, that gives 04 and then 00 01 00 00. The rows sit
// on both sides of the two limits, 255 and 4 GiB - 1, where the width changes.
void TestXdfFormat::varLengths_data()
{
    QTest::addColumn<quint64>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("zero") << quint64(0) << hex("0100");
    QTest::newRow("255, one byte") << quint64(255) << hex("01ff");
    QTest::newRow("256, four bytes") << quint64(256) << hex("0400010000");
    QTest::newRow("4 GiB - 1, four bytes") << quint64(0xFFFFFFFFu) << hex("04ffffffff");
    QTest::newRow("4 GiB, eight bytes") << quint64(0x100000000ull) << hex("080000000001000000");
}

void TestXdfFormat::varLengths()
{
    QFETCH(quint64, value);
    QFETCH(QByteArray, bytes);
    // Hex text is compared instead of raw bytes, so a failure prints something readable.
    QCOMPARE(Xdf::varLength(value).toHex(), bytes.toHex());
}

void TestXdfFormat::chunks_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("bytes");
    // The magic stands alone, with neither length nor tag in front of it.
    QTest::newRow("magic") << Xdf::magic() << QByteArray("XDF:");
    // length 18 = tag (2) + 16 bytes of id
    QTest::newRow("boundary") << Xdf::boundaryChunk()
                              << hex("0112" "0500" "43a546dccbf5410fb30ed5467383cbe4");
    // length 22 = tag + stream id + two doubles
    QTest::newRow("clock offset") << Xdf::clockOffsetChunk(3, 1.0, 0.0)
                                  << hex("0116" "0400" "03000000" "000000000000f03f"
                                         "0000000000000000");
    // The length counts the tag and the stream id too: 2 + 4 + 4 characters of XML = 10, written
    // as 0a. The footer row below has the same layout with tag 6.
    QTest::newRow("stream header") << Xdf::streamHeaderChunk(2, "<i/>")
                                   << hex("010a" "0200" "02000000") + "<i/>";
    QTest::newRow("stream footer") << Xdf::streamFooterChunk(7, "<f/>")
                                   << hex("010a" "0600" "07000000") + "<f/>";
    // Tag and content make 2 + 300 = 302 bytes, or 0x12e. That is too much for one length byte, so
    // the length becomes 04 followed by 2e 01 00 00.
    QTest::newRow("content past one length byte")
        << Xdf::chunk(Xdf::Tag::FileHeader, QByteArray(300, 'x'))
        << hex("042e010000" "0100") + QByteArray(300, 'x');
}

void TestXdfFormat::chunks()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, bytes);
    QCOMPARE(chunk.toHex(), bytes.toHex());
}

void TestXdfFormat::floatSamplesLayout()
{
    // Two samples of two channels, read from rows of three floats (the third is not written).
    const float values[] = {1.0f, -2.0f, 99.0f, 0.5f, 4.0f, 99.0f};
    const double stamps[] = {10.0, 10.5};
    // The arguments 2 and 3 are the channels written and the floats from one row to the next. They
    // differ here so that mixing them up would bring a 99 into the chunk.
    const QByteArray chunk = Xdf::floatSamplesChunk(5, values, 2, 3, stamps, 2);
    // Stream id 5 in four bytes, then the sample count 2 as a variable length: 01 02.
    QByteArray content = hex("05000000" "0102");
    for (int i = 0; i < 2; ++i) {
        // This byte is the size of the stamp that follows.
        content += char(8);
        content += QByteArray(reinterpret_cast<const char*>(&stamps[i]), 8);
        // Each row starts three floats after the last one, but only eight bytes, two floats, are
        // taken from it. Copying the host's memory gives the file's byte order only on a
        // little-endian machine.
        content += QByteArray(reinterpret_cast<const char*>(values + 3 * i), 8);
    }
    // The content is 4 + 2 + 2 * (1 + 8 + 8) = 40 bytes, 42 with the tag. That fits one length
    // byte, so the tag checked below starts at offset 2.
    QCOMPARE(chunk.toHex(), Xdf::chunk(Xdf::Tag::Samples, content).toHex());
    QCOMPARE(chunk.mid(2, 2), hex("0300")); // the samples tag after a one-byte length
}

void TestXdfFormat::numericSamples_data()
{
    // Two samples of two channels of each liblsl format, as little-endian values.
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("values"); // as the host holds them (little-endian here)
    QTest::addColumn<QByteArray>("written");
    // The four values are 1, -1, 127 and -128. In the written column the gap in the hex marks
    // where the second sample begins, since a stamp goes between the two.
    QTest::newRow("int8") << 6 << hex("01ff7f80") << hex("01ff" "7f80");
    QTest::newRow("int16") << 5 << hex("0100ffff7f000080") << hex("0100ffff" "7f000080");
    QTest::newRow("int32") << 4 << hex("01000000ffffffff0200000003000000")
                           << hex("01000000ffffffff" "0200000003000000");
    QTest::newRow("int64") << 7 << hex("0100000000000000ffffffffffffffff"
                                       "02000000000000000300000000000080")
                           << hex("0100000000000000ffffffffffffffff"
                                  "02000000000000000300000000000080");
    QTest::newRow("double64") << 2 << hex("000000000000f03f000000000000f0bf"
                                          "0000000000000040000000000000e03f")
                              << hex("000000000000f03f000000000000f0bf"
                                     "0000000000000040000000000000e03f");
    QTest::newRow("float32") << 1 << hex("0000803f000080bf0000004000000040")
                             << hex("0000803f000080bf" "0000004000000040");
}

void TestXdfFormat::numericSamples()
{
    QFETCH(int, format);
    QFETCH(QByteArray, values);
    QFETCH(QByteArray, written);
    const int bytes = Xdf::channelFormatBytes(format);
    // Two samples of two channels make four values. A wrong width ends the test here, before the
    // chunk function could read past the end of the row's bytes.
    QCOMPARE(bytes * 4, values.size());
    const double stamps[] = {3.0, 3.25};
    const QByteArray chunk = Xdf::numericSamplesChunk(9, values.constData(), bytes, 2, stamps, 2);
    QByteArray content = hex("09000000" "0102");
    for (int i = 0; i < 2; ++i) {
        content += char(8);
        content += QByteArray(reinterpret_cast<const char*>(&stamps[i]), 8);
        // One sample is two values wide. For int16, with two bytes a value, the slices are bytes 0
        // to 3 and 4 to 7.
        content += written.mid(i * 2 * bytes, 2 * bytes);
    }
    QCOMPARE(chunk.toHex(), Xdf::chunk(Xdf::Tag::Samples, content).toHex());
    QCOMPARE(Xdf::channelFormatBytes(3), 0); // strings have chunks of their own
}

// Strings have no fixed width, so each value carries its own variable length before its bytes.
void TestXdfFormat::stringSamplesLayout()
{
    const double stamp = 2.0;
    const QByteArray chunk = Xdf::stringSamplesChunk(1, {"ab", QByteArray("\xc3\xa4")}, 2,
                                                     &stamp, 1);
    // The length counts bytes, not characters: the two bytes c3 a4 are a single character in
    // UTF-8, yet the length is 2, the same as for "ab".
    const QByteArray content = hex("01000000" "0101" "08") +
        QByteArray(reinterpret_cast<const char*>(&stamp), 8) + hex("0102") + "ab" + hex("0102")
        + "\xc3\xa4";
    QCOMPARE(chunk.toHex(), Xdf::chunk(Xdf::Tag::Samples, content).toHex());
}

void TestXdfFormat::measuredRates_data()
{
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<double>("rate");
    // The rate comes from intervals, not samples: 251 samples have 250 gaps, and 250 / (101 - 100)
    // = 250.
    QTest::newRow("250 Hz") << 100.0 << 101.0 << quint64(251) << 250.0;
    QTest::newRow("no samples") << 0.0 << 0.0 << quint64(0) << 0.0;
    QTest::newRow("one sample") << 5.0 << 5.0 << quint64(1) << 0.0;
    // Both samples share one stamp, so the time span is zero; the rate is 0 instead of the result
    // of a division by zero.
    QTest::newRow("two at one stamp") << 5.0 << 5.0 << quint64(2) << 0.0;
    // A negative span also gives 0, not a negative rate.
    QTest::newRow("stamps going back") << 6.0 << 5.0 << quint64(3) << 0.0;
}

void TestXdfFormat::measuredRates()
{
    QFETCH(double, first);
    QFETCH(double, last);
    QFETCH(quint64, count);
    QFETCH(double, rate);
    Xdf::StreamSummary summary;
    summary.firstStamp = first;
    summary.lastStamp = last;
    summary.sampleCount = count;
    QCOMPARE(Xdf::measuredRate(summary), rate);
}

void TestXdfFormat::footerXml()
{
    Xdf::StreamSummary summary;
    summary.firstStamp = 100.0;
    summary.lastStamp = 101.0;
    summary.sampleCount = 251;
    // Pairs of time and value, which the footer lists in this order.
    summary.clockOffsets = {{100.5, 0.0}, {110.25, 0.0}};
    // The text is compared whole, so tabs, line ends and the order of elements count. Whole
    // numbers appear without decimals, 100 and not 100.0, and the rate is worked out from the
    // fields above: 250 gaps in one second.
    QCOMPARE(QString::fromUtf8(Xdf::streamFooterXml(summary)),
             QStringLiteral("<?xml version=\"1.0\"?>\n<info>\n"
                            "\t<first_timestamp>100</first_timestamp>\n"
                            "\t<last_timestamp>101</last_timestamp>\n"
                            "\t<sample_count>251</sample_count>\n"
                            "\t<measured_srate>250</measured_srate>\n"
                            "\t<clock_offsets>\n"
                            "\t\t<offset><time>100.5</time><value>0</value></offset>\n"
                            "\t\t<offset><time>110.25</time><value>0</value></offset>\n"
                            "\t</clock_offsets>\n</info>\n"));
}

void TestXdfFormat::headerXml()
{
    StreamDescription description;
    // Holds the three characters that must be escaped in XML text; they come out as &lt;, &amp;
    // and &gt;.
    description.name = QStringLiteral("EVENTS-<A&B>");
    description.type = QStringLiteral("Markers");
    description.channelCount = 2;
    // Written by name in the header, where 3 becomes string. No nominal rate is set, and the
    // header shows 0.
    description.channelFormat = 3;
    description.sourceId = QStringLiteral("s");
    // The three kinds of content: an element with text, elements nested two deep, and one with
    // nothing inside. Nesting adds a tab per level, and the empty element closes itself as <empty
    // />.
    description.desc = {MetaElement::text(QStringLiteral("note"), QStringLiteral("a<b")),
                        MetaElement::element(QStringLiteral("channels"),
                                             {MetaElement::element(
                                                 QStringLiteral("channel"),
                                                 {MetaElement::text(QStringLiteral("label"),
                                                                    QStringLiteral("event"))})}),
                        MetaElement::element(QStringLiteral("empty"))};
    // Supplies the values that are not part of the stream's description: uid, creation time and
    // host name. The expected text has empty addresses and zero ports beside them, although
    // nothing sets those here.
    Xdf::StreamOrigin origin;
    origin.uid = QStringLiteral("u-1");
    origin.createdAt = 12.5;
    origin.hostname = QStringLiteral("lab");
    QCOMPARE(QString::fromUtf8(Xdf::streamHeaderXml(description, origin)),
             QStringLiteral("<?xml version=\"1.0\"?>\n<info>\n"
                            "\t<name>EVENTS-&lt;A&amp;B&gt;</name>\n"
                            "\t<type>Markers</type>\n"
                            "\t<channel_count>2</channel_count>\n"
                            "\t<channel_format>string</channel_format>\n"
                            "\t<source_id>s</source_id>\n"
                            "\t<nominal_srate>0</nominal_srate>\n"
                            "\t<version>1.1</version>\n"
                            "\t<created_at>12.5</created_at>\n"
                            "\t<uid>u-1</uid>\n"
                            "\t<session_id>default</session_id>\n"
                            "\t<hostname>lab</hostname>\n"
                            "\t<v4address />\n\t<v4data_port>0</v4data_port>\n"
                            "\t<v4service_port>0</v4service_port>\n"
                            "\t<v6address />\n\t<v6data_port>0</v6data_port>\n"
                            "\t<v6service_port>0</v6service_port>\n"
                            "\t<desc>\n"
                            "\t\t<note>a&lt;b</note>\n"
                            "\t\t<channels>\n\t\t\t<channel>\n"
                            "\t\t\t\t<label>event</label>\n"
                            "\t\t\t</channel>\n\t\t</channels>\n"
                            "\t\t<empty />\n"
                            "\t</desc>\n</info>\n"));
}

void TestXdfFormat::numbersRoundTrip_data()
{
    QTest::addColumn<double>("value");
    // The literal has more digits than a double can hold. The test starts from the nearest double,
    // so only that value has to come back.
    QTest::newRow("LSL clock") << 123456.789012345678;
    QTest::newRow("tenth") << 0.1;
    QTest::newRow("large") << 1.0e15 + 0.5;
    QTest::newRow("negative") << -3.25;
}

void TestXdfFormat::numbersRoundTrip()
{
    QFETCH(double, value);
    QCOMPARE(Xdf::numberText(value).toDouble(), value);
}

QTEST_GUILESS_MAIN(TestXdfFormat)
#include "tst_xdfformat.moc"
