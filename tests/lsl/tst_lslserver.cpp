/*
 * Exercises LSLServer from outside, judging it by two outputs: the streamOpened announcements
 * recorded by a QSignalSpy and the log lines gathered by a LogCapture. The tests start, update,
 * feed, close or destroy a server, then compare stream names, step lines and buffer state with
 * what is expected. Helpers reduce both outputs to plain string lists, so a mismatch prints
 * readable text. Two substitute LslApi tables stand in for a missing library and for an outlet
 * that opens too slowly. The count of active push threads is shared by the whole process, so it
 * has to return to zero before the next test begins.
 */
#include "logcapture.h"
#include "lsl/lslapi.h"
#include "lsl/lslserver.h"
#include "lsl/lslthread.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

// Lets DeviceInfo travel inside a QVariant, which addColumn and QFETCH need for the "info"
// columns.
Q_DECLARE_METATYPE(DeviceInfo)

namespace {

// Serials unique to this process, so parallel tests never see each other's streams.
QString serial(const char* tag)
{
    // The process id follows the tag: in process 4242, serial("idle") gives "idle-4242".
    return QStringLiteral("%1-%2").arg(QLatin1String(tag)).arg(QCoreApplication::applicationPid());
}

// The fixed fields end up in the expected stream names: version "v1", model "m" and serial "s-1"
// give "EEG-v1-m-s-1". An EEG channel count of 0 keeps the push thread waiting, which several
// tests rely on to hold a run before its streams open.
DeviceInfo device(const QString& serial, int adsChannels, int imuChannels, int adsRate = 250)
{
    DeviceInfo info;
    info.appId = QStringLiteral("RQ_T");
    info.version = QStringLiteral("v1");
    info.model = QStringLiteral("m");
    info.serial = serial;
    info.dataType = 2;
    info.adsChannelCount = adsChannels;
    info.adsSampleRate = adsRate;
    info.imuChannelCount = imuChannels;
    info.imuSampleRate = 50;
    return info;
}

// The names of the announced streams; every announcement must go to "RQ_T" as "LSL_Channel".
QStringList announcedNames(const QSignalSpy& spy)
{
    QStringList names;
    // A wrong receiver becomes an entry of the list instead of a failure here, so the caller's
    // comparison fails and shows the offending text.
    for (const QList<QVariant>& arguments : spy) {
        if (arguments.at(0).toString() != QLatin1String("RQ_T"))
            names << QStringLiteral("bad announcement: ") + arguments.at(0).toString();
        else
            names << arguments.at(1).toString();
    }
    return names;
}

// The push thread's step lines ("start: ", "start1: ", ..., "end: ") in order, without their
// clock values; every one must carry a clock value.
QStringList stepLines(const QStringList& lines)
{
    // The capture ends before the number, so "start3: 12.5" is reduced to "start3: ". The digit is
    // optional because the first step is plain "start: ".
    static const QRegularExpression step(QStringLiteral("^((start\\d?|end): ) [-+.e\\d]+$"));
    QStringList steps;
    for (const QString& line : lines) {
        // Lines that don't begin with "start" or "end" are skipped, so other log output can't
        // disturb a comparison. One that does begin so but lacks a proper number is kept as
        // "malformed: ", which makes the comparison fail.
        const QRegularExpressionMatch match = step.match(line);
        if (match.hasMatch())
            steps << match.captured(1);
        else if (line.startsWith(QLatin1String("start")) || line.startsWith(QLatin1String("end")))
            steps << QStringLiteral("malformed: ") + line;
    }
    return steps;
}

// Waits for every push thread of the process to finish its run, delivering the deferred
// deletions of their thread objects on the way.
bool runsEnded()
{
    // Bounds the wait at five seconds, so a hanging thread fails the test instead of blocking the
    // program.
    QDeadlineTimer deadline(5000);
    while (LSLThread::activeRuns() > 0 && !deadline.hasExpired())
        QTest::qWait(5);
    QCoreApplication::processEvents();
    // Processing events does not by itself deliver deferred deletions outside a running event
    // loop, so they are sent explicitly; nullptr covers all receivers in this thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The loop can also end through the deadline, so the count is read again rather than assumed
    // to be zero.
    return LSLThread::activeRuns() == 0;
}

// A default-constructed table with just a failure text set. The static local keeps the returned
// reference valid for later callers.
const LslApi& withoutLiblsl()
{
    static const LslApi api = [] {
        LslApi off;
        off.failure = QStringLiteral("no liblsl found as liblsl.so.2");
        return off;
    }();
    return api;
}

// An outlet that takes far longer to open than close waits for.
LslOutlet (*g_openOutlet)(LslStreamInfo, int32_t, int32_t, int32_t) = nullptr;
// Has the signature of createOutletEx so that it can take its place in the table. The real
// function is reached through g_openOutlet, which must be set before the first call.
LslOutlet slowOpenOutlet(LslStreamInfo info, int32_t chunkSize, int32_t maxBuffered,
                         int32_t options)
{
    QThread::sleep(5);
    return g_openOutlet(info, chunkSize, maxBuffered, options);
}

const LslApi& withSlowOutlets()
{
    static const LslApi api = [] {
        // Works on a copy, so tests using lslApi() directly keep the real, fast function.
        LslApi slow = lslApi();
        // Must come before the next assignment; saved afterwards, the pointer would lead
        // slowOpenOutlet back into itself.
        g_openOutlet = slow.createOutletEx;
        slow.createOutletEx = &slowOpenOutlet;
        return slow;
    }();
    return api;
}

// Rows store these as int, so the enum needs no metatype of its own, and the test casts the value
// back.
enum Action { AdsSampleAction, ImuKind1, ImuKind2, EventX, EmptyEvent };

} // namespace

class TestLslServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void closeOnIdleDoesNothing();
    void runAnnouncesEachStreamOnceAndLogsItsSteps_data();
    void runAnnouncesEachStreamOnceAndLogsItsSteps();
    void startKeepsDescriptionWhileUpdateReplacesIt();
    void overflowLogsOncePerDroppedRecord_data();
    void overflowLogsOncePerDroppedRecord();
    void slotsTakeOnlyWhatTheyShould_data();
    void slotsTakeOnlyWhatTheyShould();
    void runsWithoutStreams_data();
    void runsWithoutStreams();
    void destroyingARunningBridgeStopsIt();
    void closeStopsAStuckThreadByForce();
};

void TestLslServer::initTestCase()
{
    // When this fails, Qt Test runs none of the test functions, and the reason why liblsl could
    // not be used is printed.
    QVERIFY2(lslApi().available, qPrintable(lslApi().failure));
}

void TestLslServer::cleanup()
{
    // Runs after each test function and data row, when that test's local server has already been
    // destroyed. A push thread that outlives its server is therefore reported against the test
    // that caused it.
    QVERIFY(runsEnded());
}

void TestLslServer::closeOnIdleDoesNothing()
{
    LSLServer server;
    QSignalSpy spy(&server, &LSLServer::streamOpened);
    {
        // This capture ends with its block, so the lines logged by the run started below stay out
        // of it.
        LogCapture log;
        server.close();
        QCOMPARE(log.lines(), QStringList());
    }
    // After a run has been closed the bridge is Idle again.
    QVERIFY(server.start(device(serial("idle"), 0, 0)));
    server.close();
    LogCapture log;
    server.close();
    QCOMPARE(log.lines(), QStringList());
    // The capture is still active here, so anything logged late, while threads and their objects
    // go away, would show up in the next comparison.
    QVERIFY(runsEnded());
    QCOMPARE(log.lines(), QStringList());
}

void TestLslServer::runAnnouncesEachStreamOnceAndLogsItsSteps_data()
{
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<bool>("waitForStreams");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("steps");

    // With 0 EEG channels no stream is open before close, yet the expected lists contain the full
    // set: closing a waiting run still takes it through opening and announcing. Step "start4: "
    // belongs to the AUX stream and is absent from the row without AUX channels.
    const QString waiting = serial("waiting");
    QTest::newRow("closed while waiting, with AUX")
        << device(waiting, 0, 3) << false
        << QStringList{QStringLiteral("EEG-v1-m-") + waiting,
                       QStringLiteral("AUX-EEG-v1-m-") + waiting,
                       QStringLiteral("MARK-EEG-v1-m-") + waiting}
        << QStringList{QStringLiteral("start: "),  QStringLiteral("start1: "),
                       QStringLiteral("start2: "), QStringLiteral("start3: "),
                       QStringLiteral("start4: "), QStringLiteral("start5: "),
                       QStringLiteral("end: ")};
    const QString streaming = serial("streaming");
    QTest::newRow("closed while streaming, no AUX")
        << device(streaming, 2, 0) << true
        << QStringList{QStringLiteral("EEG-v1-m-") + streaming,
                       QStringLiteral("MARK-EEG-v1-m-") + streaming}
        << QStringList{QStringLiteral("start: "),  QStringLiteral("start1: "),
                       QStringLiteral("start2: "), QStringLiteral("start3: "),
                       QStringLiteral("start5: "), QStringLiteral("end: ")};
}

void TestLslServer::runAnnouncesEachStreamOnceAndLogsItsSteps()
{
    QFETCH(DeviceInfo, info);
    QFETCH(bool, waitForStreams);
    QFETCH(QStringList, names);
    QFETCH(QStringList, steps);

    LogCapture log;
    LSLServer server;
    QSignalSpy spy(&server, &LSLServer::streamOpened);
    QVERIFY(server.start(info));
    // In the row without AUX the steps are start, start1, start2, start3, start5, so "start5: "
    // has index 4. value() returns an empty string while the list is still shorter, which makes
    // polling harmless.
    if (waitForStreams)
        QTRY_COMPARE(stepLines(log.lines()).value(4), QStringLiteral("start5: "));
    else
        QCOMPARE(spy.count(), 0); // Waiting: nothing is open yet
    server.close();

    // No event loop runs between close and this comparison, so the announcements must have reached
    // the spy by the time close returns.
    QCOMPARE(announcedNames(spy), names);
    QCOMPARE(stepLines(log.lines()), steps);
    QCOMPARE(log.count(QStringLiteral("try close LSLServer")), 1);
    // The line ending in 1 marks a forced stop, as closeStopsAStuckThreadByForce shows; an orderly
    // close must not log it.
    QCOMPARE(log.count(QStringLiteral("try close LSLServer1")), 0);
    QVERIFY(runsEnded());
    // Counted again after pending events were delivered, to catch an announcement that arrives
    // late or twice.
    QCOMPARE(spy.count(), names.size());
}

void TestLslServer::startKeepsDescriptionWhileUpdateReplacesIt()
{
    LSLServer server;
    QSignalSpy spy(&server, &LSLServer::streamOpened);
    QVERIFY(server.start(device(serial("first"), 0, 0)));
    // Running: start returns true and keeps the description, so the thread keeps waiting for
    // a channel count.
    QVERIFY(server.start(device(serial("ignored"), 2, 0)));
    // Gives the thread time to open streams if the second start had wrongly replaced the
    // description; its 2 channels would end the wait.
    QTest::qWait(300);
    QCOMPARE(spy.count(), 0);

    const QString updated = serial("updated");
    QVERIFY(server.startOrUpdate(device(updated, 2, 0)));
    // Two streams, EEG and markers, because the description has no AUX channels.
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(announcedNames(spy), (QStringList{QStringLiteral("EEG-v1-m-") + updated,
                                               QStringLiteral("MARK-EEG-v1-m-") + updated}));

    // Open streams keep their descriptions; the newest one is used by the next start.
    const QString later = serial("later");
    QVERIFY(server.startOrUpdate(device(later, 4, 0)));
    server.close();
    QCOMPARE(spy.count(), 2);
    const QString restarted = serial("restarted");
    QVERIFY(server.startOrUpdate(device(restarted, 2, 0)));
    QTRY_COMPARE(spy.count(), 4);
    // The spy still holds the two announcements of the first run, so the comparison begins at the
    // third.
    QCOMPARE(announcedNames(spy).mid(2),
             (QStringList{QStringLiteral("EEG-v1-m-") + restarted,
                          QStringLiteral("MARK-EEG-v1-m-") + restarted}));
    server.close();
}

void TestLslServer::overflowLogsOncePerDroppedRecord_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("line");
    QTest::newRow("EEG") << int(AdsSampleAction) << QStringLiteral("lsl ads buffer overflow!");
    QTest::newRow("AUX") << int(ImuKind1) << QStringLiteral("lsl imu buffer overflow!");
    QTest::newRow("markers") << int(EventX) << QStringLiteral("lsl mark buffer overflow!");
}

void TestLslServer::overflowLogsOncePerDroppedRecord()
{
    QFETCH(int, action);
    QFETCH(QString, line);

    LSLServer server;
    // Waiting for a channel count: the push thread takes nothing out of the buffers.
    QVERIFY(server.start(device(serial("overflow"), 0, 2)));
    double values[2] = {1.0, 2.0};
    // The index shifts the timestamp, so records carry rising times from 1.0 upwards.
    auto add = [&](int i) {
        if (action == AdsSampleAction)
            Q_EMIT server.addAdsData(1.0 + i, values);
        else if (action == ImuKind1)
            Q_EMIT server.addImuData(1, 1.0 + i, values);
        else
            Q_EMIT server.addEvent(0, 1.0 + i, QStringLiteral("m"));
    };
    const QStringList overflowLines = {QStringLiteral("lsl ads buffer overflow!"),
                                       QStringLiteral("lsl imu buffer overflow!"),
                                       QStringLiteral("lsl mark buffer overflow!")};
    // Counts overflow lines of all three kinds, so together with log.count(line) it shows that
    // filling one buffer doesn't make another report an overflow.
    auto overflows = [&](const LogCapture& log) {
        int n = 0;
        for (const QString& text : log.lines())
            n += overflowLines.contains(text) ? 1 : 0;
        return n;
    };

    LogCapture log;
    // Indexes 0 to 31998 add 31,999 records, the largest number accepted without a message.
    for (int i = 0; i < 31999; ++i)
        add(i);
    QCOMPARE(overflows(log), 0);
    add(31999); // the 32,000th record
    QCOMPARE(log.count(line), 1);
    QCOMPARE(overflows(log), 1);
    // A second record beyond the limit must log a second line: the message is per record, not per
    // episode.
    add(32000);
    QCOMPARE(log.count(line), 2);
    QVERIFY(!server.buffersEmpty());
    server.close();
    QVERIFY(server.buffersEmpty()); // the end of a run empties the buffers
}

void TestLslServer::slotsTakeOnlyWhatTheyShould_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QStringList>("lines");

    const QStringList none;
    QTest::newRow("EEG sample") << true << int(AdsSampleAction) << true << none;
    QTest::newRow("AUX sample of kind 1") << true << int(ImuKind1) << true << none;
    QTest::newRow("AUX sample of kind 2") << true << int(ImuKind2) << false << none;
    // The 7 in the line is the timestamp passed as 7.0; the first argument of addEvent, 3, doesn't
    // appear in it.
    QTest::newRow("event") << true << int(EventX) << true
                           << QStringList{QStringLiteral("add event 7   \"x\"")};
    QTest::newRow("empty event") << true << int(EmptyEvent) << false
                                 << QStringList{QStringLiteral("add event 7   \"\"")};
    QTest::newRow("EEG sample while idle") << false << int(AdsSampleAction) << false << none;
    QTest::newRow("AUX sample while idle") << false << int(ImuKind1) << false << none;
    // An event is logged even when no run is active, although it isn't stored. Samples are ignored
    // silently in that state.
    QTest::newRow("event while idle") << false << int(EventX) << false
                                      << QStringList{QStringLiteral("add event 7   \"x\"")};
}

void TestLslServer::slotsTakeOnlyWhatTheyShould()
{
    QFETCH(bool, running);
    QFETCH(int, action);
    QFETCH(bool, stored);
    QFETCH(QStringList, lines);

    LSLServer server;
    if (running)
        QVERIFY(server.start(device(serial("slots"), 0, 2)));
    double values[2] = {1.0, 2.0};
    {
        // Opened after start and gone before close, so the line logged by close can't enter the
        // exact comparison below.
        LogCapture log;
        switch (Action(action)) {
        case AdsSampleAction:
            Q_EMIT server.addAdsData(7.0, values);
            break;
        case ImuKind1:
        case ImuKind2:
            Q_EMIT server.addImuData(action == ImuKind1 ? 1 : 2, 7.0, values);
            break;
        case EventX:
            Q_EMIT server.addEvent(3, 7.0, QStringLiteral("x"));
            break;
        case EmptyEvent:
            Q_EMIT server.addEvent(3, 7.0, QString());
            break;
        }
        QCOMPARE(log.lines(), lines);
    }
    // A stored record stays put for this check because 0 EEG channels keep the push thread
    // waiting; otherwise the thread could empty the buffer first.
    QCOMPARE(server.buffersEmpty(), !stored);
    server.close();
}

void TestLslServer::runsWithoutStreams_data()
{
    QTest::addColumn<bool>("liblsl");
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<QString>("line"); // the one line that says why nothing opened

    QTest::newRow("no liblsl") << false << device(serial("nolib"), 2, 0) << QString();
    const QString rate = serial("rate");
    // The rate of -5 is handed on to liblsl, whose own error text forms the end of the expected
    // line.
    QTest::newRow("description refused by liblsl")
        << true << device(rate, 2, 0, -5)
        << QStringLiteral("lsl stream EEG-v1-m-%1 not created: The nominal sampling rate of a "
                          "stream must be nonnegative.")
               .arg(rate);
    // 65 is the smallest count above the limit of 64.
    const QString wide = serial("wide");
    QTest::newRow("more channels than a record holds")
        << true << device(wide, 65, 0)
        << QStringLiteral("lsl stream EEG-v1-m-%1 not created: 65 channels, at most 64").arg(wide);
}

void TestLslServer::runsWithoutStreams()
{
    QFETCH(bool, liblsl);
    QFETCH(DeviceInfo, info);
    QFETCH(QString, line);

    LogCapture log;
    LSLServer server(liblsl ? lslApi() : withoutLiblsl());
    QSignalSpy spy(&server, &LSLServer::streamOpened);
    // The second run shows that a failed one leaves the server startable and that the reason is
    // logged afresh.
    for (int run = 0; run < 2; ++run) {
        log.clear();
        QVERIFY(server.start(info));
        if (!line.isEmpty())
            QTRY_VERIFY(log.contains(line));
        // Samples are taken and dropped; 70 values never reach past the record.
        double values[70] = {};
        for (int i = 0; i < 100; ++i)
            Q_EMIT server.addAdsData(i * 4.0, values);
        Q_EMIT server.addEvent(0, 1.0, QStringLiteral("kept?"));
        // Checked before close, since the end of a run empties the buffers anyway; here the
        // running push thread has to do it.
        QTRY_VERIFY(server.buffersEmpty());
        server.close();

        // No "start1: " appears, so the run gave up before that step but still ended in order.
        QCOMPARE(stepLines(log.lines()),
                 (QStringList{QStringLiteral("start: "), QStringLiteral("end: ")}));
        QCOMPARE(log.count(QStringLiteral("try close LSLServer")), 1);
        QCOMPARE(log.count(QStringLiteral("try close LSLServer1")), 0);
        // filter matches substrings, so a refusal of another stream would be counted too; one line
        // per run is the limit.
        QCOMPARE(log.lines().filter(QStringLiteral("not created")).size(), line.isEmpty() ? 0 : 1);
        QVERIFY(runsEnded());
    }
    QCOMPARE(spy.count(), 0);
}

void TestLslServer::destroyingARunningBridgeStopsIt()
{
    // Declared outside the inner block so that it outlives the server and captures what its
    // destructor logs.
    LogCapture log;
    {
        LSLServer server;
        QVERIFY(server.start(device(serial("destroyed"), 2, 0)));
        QTRY_VERIFY(stepLines(log.lines()).contains(QStringLiteral("start5: ")));
    }
    QCOMPARE(log.count(QStringLiteral("try close LSLServer")), 1);
    // Nothing waits between the destructor and this check, so the thread must have logged its last
    // step before destruction finished.
    QVERIFY(stepLines(log.lines()).endsWith(QStringLiteral("end: ")));
    QVERIFY(runsEnded());
}

void TestLslServer::closeStopsAStuckThreadByForce()
{
    QVERIFY(withSlowOutlets().createOutletEx);
    LogCapture log;
    LSLServer server(withSlowOutlets());
    QSignalSpy spy(&server, &LSLServer::streamOpened);
    for (int run = 0; run < 2; ++run) {
        log.clear();
        QVERIFY(server.start(device(serial("stuck"), 2, 0)));
        // After this step the thread enters slowOpenOutlet and sleeps for five seconds, so close
        // meets it in the middle of the call.
        QTRY_VERIFY(stepLines(log.lines()).contains(QStringLiteral("start1: ")));
        server.close();
        QCOMPARE(log.count(QStringLiteral("try close LSLServer")), 1);
        QCOMPARE(log.count(QStringLiteral("try close LSLServer1")), 1);
        // The missing "end: " shows that the thread was cut off and never reached its normal
        // finish.
        QCOMPARE(stepLines(log.lines()),
                 (QStringList{QStringLiteral("start: "), QStringLiteral("start1: ")}));
        // The bridge is Idle again and its buffers are usable.
        QVERIFY(server.buffersEmpty());
        // A thread stopped by force must also leave the count of active runs, or this would time
        // out.
        QVERIFY(runsEnded());
    }
    QCOMPARE(spy.count(), 0);
}

// Supplies a QCoreApplication without any GUI, enough for the event processing and process id used
// here. The moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLslServer)
#include "tst_lslserver.moc"
