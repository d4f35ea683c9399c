/*
 * Checks the stream descriptions made from a DeviceInfo, together with the helpers that word
 * filter frequencies and stream types. A description is a set of plain fields plus a metadata
 * tree, so summary() and render() flatten these to one string each and a data row can spell out
 * the whole expected result. A row runs through a single describeStreams() call, after which the
 * marker stream is compared first and the EEG stream second. Apart from the row with empty texts,
 * the rows start from device() and then change its channel list or flags.
 */
#include "channelfixture.h"
#include "lsl/streamdescription.h"

#include <QtTest>

// QTest::addColumn() and QFETCH need the type known to Qt's meta-type system; the macro has to
// stay outside the unnamed namespace and ahead of the first use.
Q_DECLARE_METATYPE(DeviceInfo)

namespace {

// "name|type|channels|rate|format|source id"
QString summary(const StreamDescription& d)
{
    // The two texts go in together; each later arg() fills the lowest marker still open, so the
    // order of the calls is the order of the fields.
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(d.name, d.type)
        .arg(d.channelCount)
        .arg(d.nominalRate)
        .arg(d.channelFormat)
        .arg(d.sourceId);
}

// A metadata tree on one line: name=value for values, name{children} for elements; the values
// are bracketed so blanks stay visible.
QString render(const QList<MetaElement>& elements)
{
    // Works by recursion, siblings parted by one blank. An element without children still shows as
    // name{}, and an empty value as name=[], so the two cases stay distinct in the expected texts.
    QStringList parts;
    for (const MetaElement& e : elements) {
        if (e.isValue)
            parts << e.name + QStringLiteral("=[") + e.value + QLatin1Char(']');
        else
            parts << e.name + QLatin1Char('{') + render(e.children) + QLatin1Char('}');
    }
    return parts.join(QLatin1Char(' '));
}

// The texts a1, m and s9 come back in the expected stream names, as in EEG-a1-m-s9. The channel
// list stays empty and the stamp flag keeps its default until a row sets them.
DeviceInfo device(int dataType, int eeg, int eegRate)
{
    DeviceInfo info;
    info.appId = QStringLiteral("a1");
    info.model = QStringLiteral("m");
    info.serial = QStringLiteral("s9");
    info.dataType = dataType;
    info.eegChannelCount = eeg;
    info.eegSampleRate = eegRate;
    return info;
}

// Both streams open with these entries, and for the marker stream they are the whole tree. The
// application id appears as the outer version, while the software version is a fixed text that
// stays even when the device's texts are empty.
const QString deviceEntries = QStringLiteral(
    "manufacturer=[Kazmira] model=[m] serial=[s9] version=[a1] "
    "acquisition{manufacturer=[Kazmira] model=[m] serial_number=[s9] "
    "software{name=[KZM_BCI_TOOLS] version=[1.0.16]}}");

// The synchronization block of an EEG stream stamped on the device's clock.
const QString deviceClockSync =
    QStringLiteral(" synchronization{can_drop_samples=[false] time_base=[device_clock]}");

} // namespace

class TestStreamDescription : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void filterCenterText_data();
    void filterCenterText();
    void streamTypeText_data();
    void streamTypeText();
    void describeStreams_data();
    void describeStreams();
};

void TestStreamDescription::filterCenterText_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<bool>("decimalBelowOne");
    QTest::addColumn<QString>("expected");

    QTest::newRow("notch 50") << 50.0 << false << QStringLiteral("50Hz");
    QTest::newRow("notch rounds 49.6") << 49.6 << false << QStringLiteral("50Hz");
    QTest::newRow("notch never gets a decimal") << 0.5 << false << QStringLiteral("0Hz");
    // 2.5 is exact in binary, so this is a true tie and goes to the even 2; rounding halves up
    // would give 3.
    QTest::newRow("notch exact half to even") << 2.5 << false << QStringLiteral("2Hz");
    QTest::newRow("notch -0.9") << -0.9 << false << QStringLiteral("-1Hz");
    QTest::newRow("highpass 0.1") << 0.1 << true << QStringLiteral("0.1Hz");
    // Not a tie: the double nearest to 0.05 lies slightly above it, so one decimal gives 0.1.
    QTest::newRow("highpass 0.05 rounds up") << 0.05 << true << QStringLiteral("0.1Hz");
    QTest::newRow("highpass 0.5") << 0.5 << true << QStringLiteral("0.5Hz");
    QTest::newRow("highpass exact half to even") << 0.25 << true << QStringLiteral("0.2Hz");
    QTest::newRow("highpass exactly 1") << 1.0 << true << QStringLiteral("1Hz");
    // The value before rounding decides about the decimal: 0.96 is below one and prints as 1.0Hz,
    // while exactly 1 prints as 1Hz.
    QTest::newRow("just below 1 keeps its decimal") << 0.96 << true << QStringLiteral("1.0Hz");
    QTest::newRow("lowpass 100") << 100.0 << true << QStringLiteral("100Hz");
    QTest::newRow("lowpass 45.5 rounds to even") << 45.5 << true << QStringLiteral("46Hz");
    QTest::newRow("negative above -1") << -0.9 << true << QStringLiteral("-0.9Hz");
}

void TestStreamDescription::filterCenterText()
{
    QFETCH(double, hz);
    QFETCH(bool, decimalBelowOne);
    QFETCH(QString, expected);
    // The leading :: picks the free function. Without it the name would find this slot, because
    // class scope is searched first.
    QCOMPARE(::filterCenterText(hz, decimalBelowOne), expected);
}

void TestStreamDescription::streamTypeText_data()
{
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QString>("expected");
    QTest::newRow("EEG") << 2 << QStringLiteral("EEG");
    QTest::newRow("EMG") << 5 << QStringLiteral("EMG");
    // UNKNOWN is an ordinary type text and no error: it also ends up in stream names, as the row
    // with data type 9 further down shows.
    QTest::newRow("none") << 0 << QStringLiteral("UNKNOWN");
    QTest::newRow("accelerometer code") << 3 << QStringLiteral("UNKNOWN");
    QTest::newRow("other") << 9 << QStringLiteral("UNKNOWN");
}

void TestStreamDescription::streamTypeText()
{
    QFETCH(int, dataType);
    QFETCH(QString, expected);
    QCOMPARE(::streamTypeText(dataType), expected);
}

void TestStreamDescription::describeStreams_data()
{
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<QString>("markers");
    QTest::addColumn<QString>("markersDesc");
    QTest::addColumn<QString>("eeg");
    QTest::addColumn<QString>("eegDesc");

    // The three trailing numbers are notch, highpass and lowpass. A value of -1 leaves that filter
    // out, but -0.9 is written, so the test for "off" must not be "below zero". Blanks and the tab
    // around labels and units have to be trimmed.
    const QList<ChannelInfo> mixed = {
        makeChannel(2, QStringLiteral(" Fp1 "), QStringLiteral(" uV "), 50.0, 0.1, -1.0),
        makeChannel(5, QStringLiteral("C3"), QStringLiteral("uV"), -1.0, 1.0, 0.5),
        makeChannel(3, QStringLiteral(" ax "), QStringLiteral("g ")),
        makeChannel(2, QStringLiteral("C4\t"), QStringLiteral("uV"), -1.0, -1.0, -0.9),
        makeChannel(7, QStringLiteral("ignored"), QStringLiteral("x"), 50.0, 0.1, 30.0),
        makeChannel(4, QStringLiteral("gx"), QStringLiteral("dps")),
        makeChannel(2, QStringLiteral("O1"), QStringLiteral(""), -1.0, -1.0, -1.0),
    };
    // Seven channels go in and Fp1, C3, C4 and O1 come out, in list order. A channel without
    // filters keeps an empty filtering element. One arg() call replaces each %1, so the same text
    // serves the EEG and the EMG row.
    const QString mixedEeg = QStringLiteral(
        "channels{"
        "channel{label=[Fp1] unit=[uV] type=[%1] filtering{notch{center=[50Hz]} "
        "highpass{center=[0.1Hz]}}} "
        "channel{label=[C3] unit=[uV] type=[%1] filtering{highpass{center=[1Hz]} "
        "lowpass{center=[0.5Hz]}}} "
        "channel{label=[C4] unit=[uV] type=[%1] filtering{lowpass{center=[-0.9Hz]}}} "
        "channel{label=[O1] unit=[] type=[%1] filtering{}}}");

    // Only EEG and EMG channels are written, each with the stream's type.
    DeviceInfo eeg = device(2, 4, 250);
    eeg.channels = mixed;
    QTest::newRow("EEG, channels of other kinds left out")
        << eeg << QStringLiteral("MARK-EEG-a1-m-s9|Markers|1|0|3|s9") << deviceEntries
        << QStringLiteral("EEG-a1-m-s9|EEG|4|250|1|s9")
        << deviceEntries + QLatin1Char(' ') + mixedEeg.arg(QStringLiteral("EEG")) + deviceClockSync;

    // The same list under the other data type: channels of kind 2 stay in and are now typed EMG,
    // so the device's type does not select channels.
    DeviceInfo emg = device(5, 2, 1000);
    emg.channels = mixed;
    QTest::newRow("EMG")
        << emg << QStringLiteral("MARK-EMG-a1-m-s9|Markers|1|0|3|s9") << deviceEntries
        << QStringLiteral("EMG-a1-m-s9|EMG|2|1000|1|s9")
        << deviceEntries + QLatin1Char(' ') + mixedEeg.arg(QStringLiteral("EMG")) + deviceClockSync;

    DeviceInfo unknown = device(9, 1, 500);
    unknown.channels = {makeChannel(5, QStringLiteral("E1"), QStringLiteral("mV"))};
    QTest::newRow("unknown data type")
        << unknown << QStringLiteral("MARK-UNKNOWN-a1-m-s9|Markers|1|0|3|s9") << deviceEntries
        << QStringLiteral("UNKNOWN-a1-m-s9|UNKNOWN|1|500|1|s9")
        << deviceEntries
            + QStringLiteral(" channels{channel{label=[E1] unit=[mV] type=[UNKNOWN] filtering{}}}")
            + deviceClockSync;

    // Only the data type is set, so the row relies on DeviceInfo's defaults. The dashes stay when
    // the texts are empty, which gives the name EEG---.
    DeviceInfo blank;
    blank.dataType = 2;
    const QString blankEntries = QStringLiteral(
        "manufacturer=[Kazmira] model=[] serial=[] version=[] "
        "acquisition{manufacturer=[Kazmira] model=[] serial_number=[] "
        "software{name=[KZM_BCI_TOOLS] version=[1.0.16]}}");
    QTest::newRow("empty texts") << blank << QStringLiteral("MARK-EEG---|Markers|1|0|3|")
                                 << blankEntries << QStringLiteral("EEG---|EEG|0|0|1|")
                                 << blankEntries + QStringLiteral(" channels{}") + deviceClockSync;

    QTest::newRow("channel entries follow the list, not the count")
        << device(2, 8, 250) << QStringLiteral("MARK-EEG-a1-m-s9|Markers|1|0|3|s9")
        << deviceEntries << QStringLiteral("EEG-a1-m-s9|EEG|8|250|1|s9")
        << deviceEntries + QStringLiteral(" channels{}") + deviceClockSync;

    // The flag changes time_base alone; the stream's rate stays 250.
    DeviceInfo nominal = device(2, 1, 250);
    nominal.nominalStamps = true;
    QTest::newRow("nominal stamps")
        << nominal << QStringLiteral("MARK-EEG-a1-m-s9|Markers|1|0|3|s9") << deviceEntries
        << QStringLiteral("EEG-a1-m-s9|EEG|1|250|1|s9")
        << deviceEntries
            + QStringLiteral(" channels{} synchronization{can_drop_samples=[false] "
                             "time_base=[nominal_rate]}");
}

void TestStreamDescription::describeStreams()
{
    QFETCH(DeviceInfo, info);
    QFETCH(QString, markers);
    QFETCH(QString, markersDesc);
    QFETCH(QString, eeg);
    QFETCH(QString, eegDesc);

    // QCOMPARE leaves the slot at the first mismatch, so a wrong summary hides a wrong tree of the
    // same row.
    const StreamDescriptions streams = ::describeStreams(info);
    QCOMPARE(summary(streams.markers), markers);
    QCOMPARE(render(streams.markers.desc), markersDesc);
    QCOMPARE(summary(streams.eeg), eeg);
    QCOMPARE(render(streams.eeg.desc), eegDesc);
}

QTEST_GUILESS_MAIN(TestStreamDescription)
#include "tst_streamdescription.moc"
