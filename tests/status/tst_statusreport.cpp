/*
 * Checks how one HubStatus value is written in three forms: statusJson for programs, statusMetrics
 * as Prometheus text and statusPage as HTML. hub() and device() build filled-in snapshots, a test
 * changes the fields it is about, and the same value then goes through one or more writers. Much
 * of the testing is about awkward values: an unknown figure is null in the JSON, left out of the
 * metrics and a dash on the page, and text from clients is escaped by the rules of each form. The
 * escaping functions and the formatters for elapsed time and size also have tables of their own.
 */
#include "status/recordingtext.h"
#include "status/statusreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// There are no fields and no init or cleanup slots: a test that needs a status starts from a fresh
// hub(), so one test cannot disturb another.
class TestStatusReport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void escapesHtml_data();
    void escapesHtml();
    void escapesLabelValues_data();
    void escapesLabelValues();
    void writesEveryFigureAsJson();
    void writesUnknownFiguresAsNull();
    void writesMetrics();
    void writesOneSeriesPerLabels();
    void pageEscapesWhatClientsSent();
    void writesTheSignalChecks();
    void recordingTexts_data();
    void recordingTexts();
    void writesTheRecordings();
    void saysSoWhenNothingRecords();
};

namespace {

// Makes a streaming device whose figures fit together: 17 packets of 10 samples arrived and 3 were
// lost, so 170 samples came, 30 are missing, and 3 of 20 packets is 15 percent. Clock error, time
// since gone, unit and checks stay unset, and tests rely on how those defaults are written.
DeviceSnapshot device(const QString& appId, const QString& model, const QString& serial)
{
    DeviceSnapshot snapshot;
    snapshot.id = 7;
    snapshot.appId = appId;
    snapshot.model = model;
    snapshot.serial = serial;
    snapshot.state = DeviceState::Streaming;
    snapshot.channelCount = 8;
    snapshot.nominalRate = 250;
    // Fractions such as 249.5 and 0.25 are exact in binary, so doubles can be compared for
    // equality after the trip through JSON.
    snapshot.measuredRate = 249.5;
    snapshot.packetsReceived = 17;
    snapshot.samplesReceived = 170;
    snapshot.packetsLost = 3;
    snapshot.samplesLost = 30;
    snapshot.latePackets = 1;
    snapshot.lostPercent = 15.0;
    snapshot.msSinceLastPacket = 1500;
    snapshot.lagSeconds = 0.25;
    snapshot.largestLagSeconds = 1.5;
    // One stream has a consumer and the other has none, so both values show up in the JSON and in
    // the metrics.
    snapshot.streams = {{QStringLiteral("EEG-a"), true}, {QStringLiteral("MARK-EEG-a"), false}};
    return snapshot;
}

// Returns a hub without devices, recordings or a crash report; tests add what they need. Times are
// held in milliseconds and written in seconds, so 61500 comes out as 61.5.
HubStatus hub()
{
    HubStatus status;
    status.product = QStringLiteral("KZM_BCI_TOOLS");
    status.version = QStringLiteral("1.0.16");
    status.uptimeMs = 61500;
    status.startTimeMs = 1797400000000;
    status.cpuSeconds = 1.25;
    // This is 16777216, long enough to lose digits if it were written with six significant ones.
    // writesMetrics expects it in full.
    status.residentBytes = 1 << 24;
    status.clients = 3;
    status.applications = 2;
    status.groupsWithMembers = 1;
    status.members = 2;
    status.messagesReceived = 1234;
    status.connectionsOpen = 4;
    status.connectionsMax = 1024;
    status.connectionsRefused = 5;
    return status;
}

} // namespace

void TestStatusReport::escapesHtml_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    // Bare literals fit here because the columns are QString, the type Qt Test gives to a string
    // literal.
    QTest::newRow("plain") << "RQ_1" << "RQ_1";
    QTest::newRow("markup") << "<script>alert(1)</script>"
                            << "&lt;script&gt;alert(1)&lt;/script&gt;";
    // QString::toHtmlEscaped leaves the single quote alone, so htmlEscaped has to cover it as well
    // for attributes in single quotes.
    QTest::newRow("attribute breakers") << "a\"b'c" << "a&quot;b&#39;c";
    // Text that already looks escaped is escaped again, so a browser shows it as it was sent. The
    // ampersand has to be replaced first or in the same pass; replaced last, it would also change
    // the entities just written for other signs.
    QTest::newRow("ampersand first") << "&lt;" << "&amp;lt;";
    QTest::newRow("non-ASCII kept") << "Kanal é" << "Kanal é";
}

void TestStatusReport::escapesHtml()
{
    QFETCH(QString, text);
    QTEST(htmlEscaped(text), "escaped");
}

void TestStatusReport::escapesLabelValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << "S1" << "S1";
    QTest::newRow("quote") << "a\"b" << "a\\\"b";
    QTest::newRow("backslash") << "a\\b" << "a\\\\b";
    // The result is a backslash and the letter n. A real line feed in a value would break the
    // sample's line in two.
    QTest::newRow("line feed") << "a\nb" << "a\\nb";
    // Between quotes, braces and commas mean nothing to the format, so the quote is the one sign
    // here that needs a backslash.
    QTest::newRow("braces and commas stay") << "a},b=\"" << "a},b=\\\"";
}

void TestStatusReport::escapesLabelValues()
{
    QFETCH(QString, text);
    QTEST(prometheusLabelValue(text), "escaped");
}

void TestStatusReport::writesEveryFigureAsJson()
{
    HubStatus status = hub();
    status.devices = {device("RQ_1", "N1", "S1")};
    // fromJson gives a null document for text it cannot parse, and object() of that is empty, so
    // broken JSON shows up as failed comparisons below.
    const QJsonObject root = QJsonDocument::fromJson(statusJson(status)).object();
    QCOMPARE(root.value("schema").toInt(), 1);
    const QJsonObject hubPart = root.value("hub").toObject();
    QCOMPARE(hubPart.value("product").toString(), QString("KZM_BCI_TOOLS"));
    QCOMPARE(hubPart.value("uptime_seconds").toDouble(), 61.5);
    // The start time is written in UTC, with milliseconds and a Z, so the expected text holds in
    // any time zone the test runs in.
    QCOMPARE(hubPart.value("start_time").toString(), QString("2026-12-16T05:46:40.000Z"));
    QVERIFY(hubPart.value("last_crash").isNull());
    const QJsonObject relay = root.value("relay").toObject();
    // Whole objects are compared, here and for the device below: a missing, renamed or added key
    // fails the test, while key order plays no part.
    const QJsonObject expectedRelay{{"clients", 3},          {"applications", 2},
                                    {"groups_with_members", 1}, {"members", 2},
                                    {"messages_received", 1234}, {"connections_open", 4},
                                    {"connections_max", 1024}, {"connections_refused", 5}};
    QCOMPARE(relay, expectedRelay);
    const QJsonObject entry = root.value("devices").toArray().at(0).toObject();
    // Figures that device() leaves unset still have their keys: clock error and time since gone
    // are null, the checks are an empty list and the flagged counts are 0. A reader can thus rely
    // on the same keys for a device without checks.
    const QJsonObject expectedDevice{
        {"id", 7},
        {"application", "RQ_1"},
        {"model", "N1"},
        {"serial", "S1"},
        {"state", "streaming"},
        {"channels", 8},
        {"nominal_rate_hz", 250},
        {"measured_rate_hz", 249.5},
        {"clock_error_ppm", QJsonValue::Null},
        {"lag_seconds", 0.25},
        {"largest_lag_seconds", 1.5},
        {"packets_received", 17},
        {"samples_received", 170},
        {"packets_lost", 3},
        {"samples_zero_filled", 30},
        {"late_packets", 1},
        {"lost_percent", 15.0},
        {"seconds_since_last_packet", 1.5},
        {"seconds_since_gone", QJsonValue::Null},
        {"streams", QJsonArray{QJsonObject{{"name", "EEG-a"}, {"consumer", true}},
                               QJsonObject{{"name", "MARK-EEG-a"}, {"consumer", false}}}},
        {"unit", ""},
        {"check_window_seconds", 0},
        {"checks", QJsonArray()},
        {"flagged_channels", QJsonObject{{"flat", 0}, {"saturated", 0}, {"mains", 0}}},
    };
    QCOMPARE(entry, expectedDevice);
}

void TestStatusReport::writesUnknownFiguresAsNull()
{
    HubStatus status = hub();
    DeviceSnapshot fresh = device("RQ_1", "N1", "S1");
    // -1 marks a figure as not known. It must not reach a reader as a number, where it would look
    // like a measurement.
    fresh.measuredRate = -1;
    fresh.msSinceLastPacket = -1;
    fresh.state = DeviceState::Gone;
    fresh.msSinceGone = 2500;
    fresh.lagSeconds = -1;
    fresh.largestLagSeconds = -1;
    status.devices = {fresh};
    status.lastCrash = QJsonObject{{"time", "2026-12-15T10:00:00Z"}};
    const QJsonObject root = QJsonDocument::fromJson(statusJson(status)).object();
    const QJsonObject entry = root.value("devices").toArray().at(0).toObject();
    QVERIFY(entry.value("measured_rate_hz").isNull());
    QVERIFY(entry.value("seconds_since_last_packet").isNull());
    QVERIFY(entry.value("lag_seconds").isNull());
    QVERIFY(entry.value("largest_lag_seconds").isNull());
    // The brace limits the search to samples, so a # TYPE line naming the family would not count.
    QVERIFY(!statusMetrics(status).contains("kzm_device_lag_seconds{"));
    // The two neighbouring cells are the clock error, which device() leaves unset, and the lag,
    // set to -1 above.
    QVERIFY(statusPage(status, 2).contains("<td class=\"n\">-</td><td class=\"n\">-</td>"));
    QCOMPARE(entry.value("seconds_since_gone").toDouble(), 2.5);
    QCOMPARE(entry.value("state").toString(), QString("gone"));
    // The crash report is passed on as the same object; when it is empty, as in
    // writesEveryFigureAsJson, null is written instead.
    QCOMPARE(root.value("hub").toObject().value("last_crash").toObject(), status.lastCrash);
}

void TestStatusReport::writesMetrics()
{
    HubStatus status = hub();
    DeviceSnapshot odd = device("RQ_1", "N\"1", "S\\1");
    odd.measuredRate = -1;
    odd.msSinceLastPacket = -1;
    status.devices = {odd};
    const QString text = QString::fromUtf8(statusMetrics(status));
    const QString labels = QStringLiteral("application=\"RQ_1\",model=\"N\\\"1\",serial=\"S\\\\1\"");
    const QStringList lines = text.split('\n');
    // The state is spread over one series per state name, with 1 for the current state and 0 for
    // another, here streaming and gone.
    const QStringList expected{
        "# TYPE kzm_relay_messages_received_total counter",
        "kzm_relay_messages_received_total 1234",
        "kzm_connections_refused_total 5",
        "kzm_relay_clients 3",
        "process_cpu_seconds_total 1.25",
        "process_resident_memory_bytes 16777216",
        "kzm_hub_uptime_seconds 61.5",
        "kzm_device_packets_received_total{" + labels + "} 17",
        "kzm_device_samples_received_total{" + labels + "} 170",
        "kzm_device_packets_lost_total{" + labels + "} 3",
        "kzm_device_samples_zero_filled_total{" + labels + "} 30",
        "kzm_device_late_packets_total{" + labels + "} 1",
        "kzm_device_nominal_rate_hertz{" + labels + "} 250",
        "kzm_device_lag_seconds{" + labels + "} 0.25",
        "kzm_device_state{" + labels + ",state=\"streaming\"} 1",
        "kzm_device_state{" + labels + ",state=\"gone\"} 0",
        "kzm_stream_consumer{" + labels + ",stream=\"EEG-a\"} 1",
        "kzm_stream_consumer{" + labels + ",stream=\"MARK-EEG-a\"} 0",
    };
    // Whole lines are compared, so a value of 170 cannot pass for 17. Where a line stands in the
    // text is left open.
    for (const QString& line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line));
    // Unknown figures are left out, not written as a made-up number.
    for (const char* absent : {"kzm_device_measured_rate_hertz{", "kzm_device_clock_error_ppm{",
                               "kzm_device_seconds_since_last_packet{"})
        QVERIFY2(!text.contains(QLatin1String(absent)), absent);
    // Every family is announced once, before its samples.
    QCOMPARE(text.count("# TYPE kzm_device_state gauge"), 1);
    // The count above has already shown that the TYPE line is there, so the left side cannot be
    // the -1 of a failed search.
    QVERIFY(text.indexOf("# TYPE kzm_device_state") < text.indexOf("kzm_device_state{"));
    // The Prometheus text format requires a line feed after the last line too.
    QVERIFY(text.endsWith('\n'));
}

// Two entries with the same application, model and serial would give two samples with identical
// labels, which Prometheus does not accept in one scrape. One is written, with its own value: 4,
// neither 500 nor the sum 504. The entry that wins is later in the list, has the higher id and is
// still streaming; the test does not tell which of these decides.
void TestStatusReport::writesOneSeriesPerLabels()
{
    HubStatus status = hub();
    DeviceSnapshot left = device("RQ_1", "N1", "S1");
    left.state = DeviceState::Gone;
    left.packetsReceived = 500;
    DeviceSnapshot back = device("RQ_1", "N1", "S1"); // the same headset back again
    back.id = 8;
    back.packetsReceived = 4;
    DeviceSnapshot other = device("RQ_1", "N1", "S2");
    status.devices = {left, back, other};
    const QString text = QString::fromUtf8(statusMetrics(status));
    QCOMPARE(text.count("kzm_device_packets_received_total{"), 2);
    // The closing \n makes sure the value is 4 and not a longer number that begins with 4.
    QVERIFY(text.contains(
        "kzm_device_packets_received_total{application=\"RQ_1\",model=\"N1\",serial=\"S1\"} 4\n"));
    // The JSON and the page keep both entries.
    QCOMPARE(QJsonDocument::fromJson(statusJson(status)).object().value("devices").toArray().size(),
             3);
}

void TestStatusReport::pageEscapesWhatClientsSent()
{
    HubStatus status = hub();
    // The serial tries to close an attribute and its tag before it opens a script, while the other
    // fields hold plain markup or a bare ampersand.
    DeviceSnapshot evil = device("<i>app</i>", "M&M", "S\"><script>x</script>");
    evil.streams = {{"EEG-<b>", false}};
    status.devices = {evil};
    const QString page = QString::fromUtf8(statusPage(status, 2));
    QCOMPARE(page.count("<script>"), 1); // the page's own
    QVERIFY(!page.contains("<script>x"));
    // This and the next line hold because the device has no signal checks: a channel's cell has i
    // and b elements of its own, as writesTheSignalChecks expects.
    QVERIFY(!page.contains("<i>"));
    QVERIFY(!page.contains("<b>"));
    QVERIFY(page.contains("<td>&lt;i&gt;app&lt;/i&gt;</td>"));
    QVERIFY(page.contains("<td>M&amp;M</td>"));
    QVERIFY(page.contains("S&quot;&gt;&lt;script&gt;x&lt;/script&gt;"));
    QVERIFY(page.contains("[none] EEG-&lt;b&gt;"));
    // The second argument of statusPage is the refresh interval in seconds.
    QVERIFY(page.contains("<meta http-equiv=\"refresh\" content=\"2\">"));
    QVERIFY(page.contains("<td class=\"n lost\">3 (15.00 %)</td>"));
    // The clock error, not known yet, then the lag.
    QVERIFY(page.contains("<td class=\"n\">-</td><td class=\"n\">0.25 s</td>"));
}

// Per channel in /status, counted per check in /metrics, a cell per channel on the page.
void TestStatusReport::writesTheSignalChecks()
{
    HubStatus status = hub();
    DeviceSnapshot eeg = device("RQ_1", "N1", "S1");
    eeg.unit = QStringLiteral("uV");
    eeg.checkWindowSeconds = 4;
    eeg.channelLabels = {"Fp1", "Fp2", "<C3>"};
    ChannelCheck good;
    good.known = true;
    good.rms = 35.375;
    good.peakToPeak = 100.5;
    good.saturatedShare = 0.0;
    good.mainsHz = 50;
    good.mainsShare = 0.125;
    good.mainsRms = 0.5;
    ChannelCheck humAndClipping = good;
    // Two flags on one channel show how they are reported: the list of flags names both, while the
    // single word and the cell's class name saturated.
    humAndClipping.flags = SaturatedFlag | MainsFlag;
    humAndClipping.saturatedShare = 0.25;
    humAndClipping.mainsShare = 0.875;
    // A default ChannelCheck is not known, which stands for a channel without a result yet.
    eeg.checks = {good, humAndClipping, ChannelCheck()};
    status.devices = {eeg};

    const QJsonObject entry = QJsonDocument::fromJson(statusJson(status))
                                  .object()
                                  .value("devices")
                                  .toArray()
                                  .at(0)
                                  .toObject();
    QCOMPARE(entry.value("unit").toString(), QString("uV"));
    QCOMPARE(entry.value("check_window_seconds").toInt(), 4);
    const QJsonArray checks = entry.value("checks").toArray();
    QCOMPARE(checks.size(), 3);
    QCOMPARE(checks.at(1).toObject(),
             (QJsonObject{{"channel", "Fp2"},
                          {"word", "saturated"},
                          {"flags", QJsonArray{"saturated", "mains"}},
                          {"rms", 35.375},
                          {"peak_to_peak", 100.5},
                          {"saturated_share", 0.25},
                          {"mains_hz", 50},
                          {"mains_share", 0.875},
                          {"mains_rms", 0.5}}));
    // The channel keeps its entry although nothing is known about it, so positions still match the
    // labels. A default QJsonValue is null.
    QCOMPARE(checks.at(2).toObject(),
             (QJsonObject{{"channel", "<C3>"},
                          {"word", "-"},
                          {"flags", QJsonArray()},
                          {"rms", QJsonValue()},
                          {"peak_to_peak", QJsonValue()},
                          {"saturated_share", QJsonValue()},
                          {"mains_hz", QJsonValue()},
                          {"mains_share", QJsonValue()},
                          {"mains_rms", QJsonValue()}}));
    // Fp2 counts under both of its flags, so these numbers can add up to more than the number of
    // flagged channels.
    QCOMPARE(entry.value("flagged_channels").toObject(),
             (QJsonObject{{"flat", 0}, {"saturated", 1}, {"mains", 1}}));

    const QStringList lines = QString::fromUtf8(statusMetrics(status)).split('\n');
    const QString labels = QStringLiteral("application=\"RQ_1\",model=\"N1\",serial=\"S1\"");
    for (const QString& line : {"kzm_device_channels_flagged{" + labels + ",check=\"flat\"} 0",
                                "kzm_device_channels_flagged{" + labels + ",check=\"saturated\"} 1",
                                "kzm_device_channels_flagged{" + labels + ",check=\"mains\"} 1"})
        QVERIFY2(lines.contains(line), qPrintable(line));

    const QString page = QString::fromUtf8(statusPage(status, 2));
    QVERIFY(page.contains("<div class=\"strip\" data-device=\"7\"><div class=\"who\">RQ_1 N1 S1 "
                          "<small>last 4 s</small></div>"));
    // data-rms carries the full 35.375 for scripts, while the visible text is rounded to 35.4. The
    // share 0.125 is 12.5 percent and shows as 13 %, and the unit uV is shown with a real micro
    // sign.
    QVERIFY(page.contains("<span class=\"cell ok\" data-channel=\"Fp1\" data-word=\"ok\" "
                          "data-rms=\"35.375\" title=\"Fp1: ok; 35.4 \u00b5V RMS, 100.5 \u00b5V "
                          "peak-to-peak, 50 Hz hum 0.50 \u00b5V (13 % of its band)\">Fp1<b>ok</b>"
                          "<i>35.4 \u00b5V</i></span>"));
    QVERIFY(page.contains("<span class=\"cell saturated\" data-channel=\"Fp2\" "
                          "data-word=\"saturated\""));
    // The share 0.25 becomes 25.0 %. The apostrophe arrives as an entity because the title text is
    // escaped as a whole.
    QVERIFY(page.contains("25.0 % at the converter&#39;s limits"));
    QVERIFY(page.contains("<span class=\"cell unknown\" data-channel=\"&lt;C3&gt;\" "
                          "data-word=\"-\" data-rms=\"\" title=\"&lt;C3&gt;: -\">"));
    // The option's value is the device id, the same 7 as in data-device above, so the two can be
    // matched.
    QVERIFY(page.contains("<option value=\"7\">RQ_1 N1 S1</option>"));
    QVERIFY(page.contains("<canvas id=\"trace\""));
    QVERIFY(page.contains("<div id=\"history\">"));
}

void TestStatusReport::recordingTexts_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("elapsed");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("size");

    QTest::newRow("nothing yet") << qint64(0) << "0:00" << qint64(0) << "0 B";
    // Elapsed time is cut to whole seconds, not rounded: 7999 ms is 0:07. 1023 is the last size
    // written in plain bytes.
    QTest::newRow("under a minute, bytes") << qint64(7999) << "0:07" << qint64(1023) << "1023 B";
    QTest::newRow("minutes, KiB") << qint64(754000) << "12:34" << qint64(1024) << "1.0 KiB";
    QTest::newRow("just under an hour, MiB")
        << qint64(3599999) << "59:59" << qint64(12LL << 20) << "12.0 MiB";
    QTest::newRow("an hour and more, GiB")
        << qint64(3723000) << "1:02:03" << qint64(1300000000) << "1.21 GiB";
    // Hours run on past 24 instead of turning into days: 90061 s is 25 h, 1 min and 1 s. The size
    // unit is chosen before rounding, so one byte under a GiB reads 1024.0 MiB.
    QTest::newRow("a day, just under a GiB")
        << qint64(90061000) << "25:01:01" << qint64((1LL << 30) - 1) << "1024.0 MiB";
    // -1 means unknown and gives a dash, whereas 0 in the first row is a real figure.
    QTest::newRow("unknown") << qint64(-1) << "-" << qint64(-1) << "-";
}

void TestStatusReport::recordingTexts()
{
    QFETCH(qint64, ms);
    QFETCH(QString, elapsed);
    QFETCH(qint64, bytes);
    QFETCH(QString, size);
    QCOMPARE(elapsedText(ms), elapsed);
    QCOMPARE(byteSizeText(bytes), size);
}

// Each open recording in /status and on the page; the totals and the count in /metrics, after
// every series that was there before.
void TestStatusReport::writesTheRecordings()
{
    HubStatus status = hub();
    // The device is needed for its streams: the order check below looks for kzm_stream_consumer
    // samples, which come from them.
    status.devices = {device("RQ_1", "N1", "S1")};
    status.recordings = {
        {"RQ_1", "sub-P01/ses-S1/eeg/sub-P01_ses-S1_task-rest_run-001_eeg.xdf", 61500, 2048,
         {"EEG-a", "MARK-EEG-a"}},
        {"<b>x</b>", "sub-P02/ses-S1/eeg/x.xdf", 500, 10, {"EVENTS-<b>x</b>"}}};
    // This total does not fit in 32 bits, so a narrower type or an exponent form would show in the
    // metrics. It is also far above the 2058 bytes of the two open recordings, so it cannot be
    // mistaken for their sum.
    status.recordingBytesWritten = 9000000123;
    status.recordingSamplesWritten = 123456;

    const QJsonArray recordings =
        QJsonDocument::fromJson(statusJson(status)).object().value("recordings").toArray();
    QCOMPARE(recordings.size(), 2);
    QCOMPARE(recordings.at(0).toObject(),
             (QJsonObject{{"application", "RQ_1"},
                          {"file", "sub-P01/ses-S1/eeg/sub-P01_ses-S1_task-rest_run-001_eeg.xdf"},
                          {"elapsed_seconds", 61.5},
                          {"size_bytes", 2048},
                          {"streams", QJsonArray{"EEG-a", "MARK-EEG-a"}}}));
    // The JSON carries the name as it was sent; HTML escaping belongs to the page alone.
    QCOMPARE(recordings.at(1).toObject().value("application").toString(), QString("<b>x</b>"));

    const QString text = QString::fromUtf8(statusMetrics(status));
    const QStringList lines = text.split('\n');
    for (const char* line :
         {"# HELP kzm_recordings_open Recordings open: at most one per group, and the remote "
          "control's.",
          "# TYPE kzm_recordings_open gauge", "kzm_recordings_open 2",
          "# TYPE kzm_recording_bytes_written_total counter",
          "kzm_recording_bytes_written_total 9000000123",
          "# TYPE kzm_recording_samples_written_total counter",
          "kzm_recording_samples_written_total 123456"})
        QVERIFY2(lines.contains(QLatin1String(line)), line);
    // Added after everything that was there before, which stays as it was.
    QVERIFY(text.indexOf("# HELP kzm_recordings_open") > text.lastIndexOf("kzm_stream_consumer{"));
    QVERIFY(text.endsWith("kzm_recording_samples_written_total 123456\n"));

    const QString page = QString::fromUtf8(statusPage(status, 2));
    QVERIFY(page.contains("<h2>Recordings</h2>\n<div id=\"recordings\"><table>"));
    // The same 61500 ms that is 61.5 in the JSON is cut to 1:01 here, and 2048 bytes read 2.0 KiB.
    // The streams share one cell, parted by line breaks.
    QVERIFY(page.contains("<tr><td>RQ_1</td><td>sub-P01/ses-S1/eeg/"
                          "sub-P01_ses-S1_task-rest_run-001_eeg.xdf</td><td class=\"n\">1:01</td>"
                          "<td class=\"n\">2.0 KiB</td><td>EEG-a<br>MARK-EEG-a</td></tr>"));
    QVERIFY(page.contains("<td>&lt;b&gt;x&lt;/b&gt;</td>"));
    QVERIFY(page.contains("<td>EVENTS-&lt;b&gt;x&lt;/b&gt;</td>"));
    QVERIFY(!page.contains("<b>x"));
    QVERIFY(!page.contains("No recording in progress."));
    // Between the devices and the signal checks.
    QVERIFY(page.indexOf("id=\"devices\"") < page.indexOf("id=\"recordings\""));
    QVERIFY(page.indexOf("id=\"recordings\"") < page.indexOf("<h2>Signal checks</h2>"));
}

void TestStatusReport::saysSoWhenNothingRecords()
{
    const HubStatus status = hub();
    // A missing key would give an undefined value, which does not equal an empty array, so the key
    // has to be there even with nothing to list.
    QCOMPARE(QJsonDocument::fromJson(statusJson(status)).object().value("recordings"),
             QJsonValue(QJsonArray()));
    const QStringList lines = QString::fromUtf8(statusMetrics(status)).split('\n');
    // Zero is a known figure, so these samples are written, unlike the unknown device figures that
    // are left out.
    QVERIFY(lines.contains("kzm_recordings_open 0"));
    QVERIFY(lines.contains("kzm_recording_bytes_written_total 0"));
    QVERIFY(lines.contains("kzm_recording_samples_written_total 0"));
    const QString page = QString::fromUtf8(statusPage(status, 2));
    QVERIFY(page.contains("<div id=\"recordings\"><p class=\"quiet\">No recording in "
                          "progress.</p></div>"));
    // The note stands in place of the table, so not even its heading row may appear.
    QVERIFY(!page.contains("<th>Elapsed</th>"));
}

// The writers take a value and return text or bytes, so no application object is created for them.
QTEST_APPLESS_MAIN(TestStatusReport)
#include "tst_statusreport.moc"
