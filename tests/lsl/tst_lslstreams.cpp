/*
 * Builds real liblsl stream infos from a sample DeviceInfo and checks that their XML, their error
 * messages and the outlets opened from them agree with what describeStreams() and the device
 * fields say. The XML is parsed back into the same MetaElement tree the descriptions use, so both
 * sides can be compared directly. Since both could share a mistake, some channels are also matched
 * against literal XML. The other tests cover refused builds, which must leave both infos null, and
 * the values an open outlet reports.
 */
#include "channelfixture.h"
#include "lsl/lslapi.h"
#include "lsl/lslstreams.h"

#include <QXmlStreamReader>
#include <QtTest>

// Lets a DeviceInfo travel through QVariant, which addColumn() and QFETCH need for the data-driven
// test.
Q_DECLARE_METATYPE(DeviceInfo)

namespace {

struct ParsedInfo {
    QMap<QString, QString> header; // the top-level fields of <info>
    QList<MetaElement> desc;
};

// In XML an element without children and a value with an empty text look the same; compare
// both as an empty value.
QList<MetaElement> normalised(const QList<MetaElement>& elements)
{
    QList<MetaElement> result;
    for (const MetaElement& e : elements) {
        // An empty element becomes an empty value, because readElement() can only report it that
        // way. For example, element "filtering" with no children turns into text "filtering" with
        // an empty string.
        if (!e.isValue && e.children.isEmpty())
            result << MetaElement::text(e.name, QString());
        else if (e.isValue)
            result << e;
        else
            result << MetaElement::element(e.name, normalised(e.children));
    }
    return result;
}

// Reads the element the reader stands on, up to its end. An element without child elements
// reads as a value.
MetaElement readElement(QXmlStreamReader& xml)
{
    // Taken before the loop, since readNext() moves the reader off the start tag.
    const QString name = xml.name().toString();
    QString text;
    QList<MetaElement> children;
    // Each recursive call consumes its child's end tag, so the first end tag seen here belongs to
    // this element. Malformed or truncated XML yields Invalid, which ends the loop.
    while (xml.readNext() != QXmlStreamReader::Invalid) {
        if (xml.isStartElement())
            children << readElement(xml);
        else if (xml.isCharacters())
            text += xml.text();
        else if (xml.isEndElement())
            break;
    }
    // Once there are children the collected text is dropped; it holds the line breaks and tabs
    // liblsl indents with.
    return children.isEmpty() ? MetaElement::text(name, text)
                              : MetaElement::element(name, children);
}

ParsedInfo parse(const QString& text)
{
    ParsedInfo parsed;
    QXmlStreamReader xml(text);
    // With another root the result stays empty, so the comparisons in the test fail on missing
    // fields.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("info"))
        return parsed;
    // Both branches must read their child to its end tag, or the next call would descend into it
    // instead of moving to its sibling.
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("desc"))
            parsed.desc = readElement(xml).children;
        else
            parsed.header.insert(xml.name().toString(), xml.readElementText());
    }
    return parsed;
}

DeviceInfo fullDevice()
{
    DeviceInfo info;
    info.appId = QStringLiteral("a1");
    info.model = QStringLiteral("m");
    info.serial = QStringLiteral("s9");
    info.dataType = 2;
    // Matches the list below: six channels less "ax" and "gx", which are left out, make four.
    info.eegChannelCount = 4;
    info.eegSampleRate = 250;
    // Channels of kinds other than EEG and EMG are left out of the description.
    info.channels = {
        makeChannel(2, QStringLiteral(" Fp1 "), QStringLiteral(" uV "), 50.0, 0.1, -1.0),
        makeChannel(5, QStringLiteral("C3"), QStringLiteral("uV"), -1.0, 1.0, 0.5),
        makeChannel(3, QStringLiteral(" ax "), QStringLiteral("g "), -1.0, -1.0, -1.0),
        makeChannel(2, QStringLiteral("C4"), QStringLiteral("uV"), -1.0, -1.0, -0.9),
        makeChannel(4, QStringLiteral("gx"), QStringLiteral("dps"), -1.0, -1.0, -1.0),
        makeChannel(2, QStringLiteral("O1"), QStringLiteral("uV"), -1.0, -1.0, -1.0),
    };
    return info;
}

} // namespace

class TestLslStreams : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void materialisedXmlMatchesTheDescriptions();
    void refusedOrFailedBuildsLeaveNothing_data();
    void refusedOrFailedBuildsLeaveNothing();
    void outletKeepsCountAndRate();
};

void TestLslStreams::initTestCase()
{
    // A failure here makes Qt Test skip the other tests, which all need the loaded library.
    QVERIFY2(lslApi().available, qPrintable(lslApi().failure));
}

void TestLslStreams::materialisedXmlMatchesTheDescriptions()
{
    const LslApi& api = lslApi();
    const DeviceInfo info = fullDevice();
    StreamInfoSet infos(api);
    QString error;
    QVERIFY2(buildStreamInfos(api, info, infos, &error), qPrintable(error));
    QVERIFY(infos.markers && infos.eeg);

    const StreamDescriptions expected = describeStreams(info);
    const QList<QPair<LslStreamInfo, StreamDescription>> pairs = {
        {infos.markers, expected.markers}, {infos.eeg, expected.eeg}};
    for (const auto& pair : pairs) {
        const QString xml = api.xml(pair.first);
        const ParsedInfo parsed = parse(xml);
        const StreamDescription& d = pair.second;
        QCOMPARE(parsed.header.value(QStringLiteral("name")), d.name);
        QCOMPARE(parsed.header.value(QStringLiteral("type")), d.type);
        QCOMPARE(parsed.header.value(QStringLiteral("channel_count")).toInt(), d.channelCount);
        // Count and rate are compared as numbers, so the way liblsl formats them does not matter.
        QCOMPARE(parsed.header.value(QStringLiteral("nominal_srate")).toDouble(), d.nominalRate);
        QCOMPARE(parsed.header.value(QStringLiteral("channel_format")),
                 d.channelFormat == LslFormat::String ? QStringLiteral("string")
                                                      : QStringLiteral("float32"));
        QCOMPARE(parsed.header.value(QStringLiteral("source_id")), QStringLiteral("s9"));
        // Only the expected side is normalised; readElement() already returns childless elements
        // as values.
        QCOMPARE(parsed.desc, normalised(d.desc));
    }

    // One channel spelled out as liblsl writes it, so the comparison above cannot agree with a
    // wrong tree on both sides.
    const QString eegXml = api.xml(infos.eeg);
    // Shows the conversions too: " Fp1 " and " uV " lose their spaces, 50.0 becomes "50Hz" and 0.1
    // becomes "0.1Hz".
    QVERIFY2(eegXml.contains(QStringLiteral(
                 "<channel>\n\t\t\t\t<label>Fp1</label>\n\t\t\t\t<unit>uV</unit>\n\t\t\t\t"
                 "<type>EEG</type>\n\t\t\t\t<filtering>\n\t\t\t\t\t<notch>\n\t\t\t\t\t\t"
                 "<center>50Hz</center>\n\t\t\t\t\t</notch>\n\t\t\t\t\t<highpass>\n\t\t\t\t\t\t"
                 "<center>0.1Hz</center>\n\t\t\t\t\t</highpass>\n\t\t\t\t</filtering>\n")),
             qPrintable(eegXml));
    // O1 has -1.0 for both filters, so its filtering element is written but stays empty.
    QVERIFY(eegXml.contains(QStringLiteral("<label>O1</label>\n\t\t\t\t<unit>uV</unit>\n\t\t\t\t"
                                           "<type>EEG</type>\n\t\t\t\t<filtering />")));
    QVERIFY(!eegXml.contains(QStringLiteral(">ax<")) && !eegXml.contains(QStringLiteral(">gx<")));

    infos.release();
    QVERIFY(!infos.markers && !infos.eeg);
}

void TestLslStreams::refusedOrFailedBuildsLeaveNothing_data()
{
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<QString>("error");

    // Each row spoils one field of a device that otherwise builds, so the expected error can only
    // come from that field.
    DeviceInfo negativeRate = fullDevice();
    negativeRate.eegSampleRate = -5;
    QTest::newRow("negative EEG rate")
        << negativeRate
        << QStringLiteral("lsl stream EEG-a1-m-s9 not created: The nominal sampling rate of a "
                          "stream must be nonnegative.");
    DeviceInfo negativeCount = fullDevice();
    negativeCount.eegChannelCount = -2;
    QTest::newRow("negative EEG count")
        << negativeCount
        << QStringLiteral("lsl stream EEG-a1-m-s9 not created: The channel_count of a stream "
                          "must be nonnegative.");
    DeviceInfo tooManyEeg = fullDevice();
    // One above the limit. The count comes from this field, not from the channel list, which still
    // has six entries.
    tooManyEeg.eegChannelCount = 65;
    QTest::newRow("65 EEG channels")
        << tooManyEeg
        << QStringLiteral("lsl stream EEG-a1-m-s9 not created: 65 channels, at most 64");
}

void TestLslStreams::refusedOrFailedBuildsLeaveNothing()
{
    QFETCH(DeviceInfo, info);
    QFETCH(QString, error);
    StreamInfoSet infos(lslApi());
    QString message;
    QVERIFY(!buildStreamInfos(lslApi(), info, infos, &message));
    QCOMPARE(message, error);
    // The rows only spoil the EEG stream, yet the markers info must be gone as well: a build gives
    // both infos or none.
    QVERIFY(!infos.markers && !infos.eeg);
}

void TestLslStreams::outletKeepsCountAndRate()
{
    const LslApi& api = lslApi();
    DeviceInfo info = fullDevice();
    // The serial is part of the stream name and is the source_id, so these outlets differ from the
    // streams of the other tests.
    info.serial = QStringLiteral("outlet-check");
    StreamInfoSet infos(api);
    QVERIFY(buildStreamInfos(api, info, infos, nullptr));
    StreamOutlet eeg(api);
    StreamOutlet markers(api);
    eeg.open(infos.eeg);
    markers.open(infos.markers);
    QVERIFY(eeg.isOpen() && markers.isOpen());
    QCOMPARE(eeg.channelCount, 4);
    QCOMPARE(eeg.nominalRate, 250.0);
    QCOMPARE(markers.channelCount, 1);
    // A nominal rate of 0 is LSL's mark for an irregular rate, which suits markers.
    QCOMPARE(markers.nominalRate, 0.0);
    // Nothing in this test opens an inlet on the stream.
    QCOMPARE(api.haveConsumers(eeg.handle), 0);
    eeg.close();
    QVERIFY(!eeg.isOpen());
}

QTEST_GUILESS_MAIN(TestLslStreams)
#include "tst_lslstreams.moc"
