#include "fakelsl.h"
#include "logcapture.h"
#include "lsl/lslapi.h"
#include "lsl/lslbridge.h"
#include "lsl/pushtap.h"
#include "lsl/pushthreads.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(DeviceInfo)

namespace {

// Serials unique to this process, so parallel tests never see each other's streams.
QString serial(const char* tag)
{
    return QStringLiteral("%1-%2").arg(QLatin1String(tag)).arg(QCoreApplication::applicationPid());
}

DeviceInfo device(const QString& serial, int eegChannels, int eegRate = 250)
{
    DeviceInfo info;
    info.appId = QStringLiteral("RQ_T");
    info.model = QStringLiteral("m");
    info.serial = serial;
    info.dataType = 2;
    info.eegChannelCount = eegChannels;
    info.eegSampleRate = eegRate;
    return info;
}

// The names of the opened streams; every notice must name "RQ_T" as the group.
QStringList openedNames(const QSignalSpy& spy)
{
    QStringList names;
    for (const QList<QVariant>& arguments : spy) {
        if (arguments.at(0).toString() != QLatin1String("RQ_T"))
            names << QStringLiteral("bad group: ") + arguments.at(0).toString();
        else
            names << arguments.at(1).toString();
    }
    return names;
}

// The push thread's lifecycle lines ("start: ", "end: ") in order, without their clock values;
// every one must carry a clock value.
QStringList stepLines(const QStringList& lines)
{
    static const QRegularExpression step(QStringLiteral("^((start|end): ) [-+.e\\d]+$"));
    QStringList steps;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = step.match(line);
        if (match.hasMatch())
            steps << match.captured(1);
        else if (line.startsWith(QLatin1String("start")) || line.startsWith(QLatin1String("end")))
            steps << QStringLiteral("malformed: ") + line;
    }
    return steps;
}

// Waits for every push thread of the process to finish its run, delivering the notices and the
// deferred deletions of their thread objects on the way.
bool runsEnded()
{
    const bool ended = PushThreads::waitForAll(std::chrono::seconds(30));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended;
}

const LslApi& withoutLiblsl()
{
    static const LslApi api = [] {
        LslApi off;
        off.failure = QStringLiteral("no liblsl found as liblsl.so.2");
        return off;
    }();
    return api;
}

int pushCount()
{
    QMutexLocker locker(&FakeLsl::state().mutex);
    return FakeLsl::state().pushes.size();
}

// LSL clock seconds at which the test blocks' device times begin: every sample and marker is
// stamped stampBase + time / 1000.
constexpr double stampBase = 5000.0;

SampleBlock block(int channels, const QList<double>& times, float value = 1.5f)
{
    SampleBlock b;
    b.reset(channels);
    for (double t : times) {
        float* values = b.addSample(t, stampBase + t / 1000.0);
        for (int c = 0; c < channels; ++c)
            values[c] = value + float(c);
    }
    return b;
}

SampleBlock markerBlock(double time, const QString& text)
{
    SampleBlock b;
    b.reset(0);
    b.addMarker(time, text, stampBase + time / 1000.0);
    return b;
}

// A tap that keeps what the push threads hand it, stream by stream, and the order of it all.
class KeptTap : public PushTap
{
public:
    struct Stream {
        QString name;
        int channels = 0;
        QString lslXml;
        std::weak_ptr<TapFeeder> feeder;
        QList<FakeLsl::Push> floats; // values and stamps only
        QStringList texts;
        QList<double> textStamps;
        bool ended = false;
    };

    StreamId streamBegan(const QString&, const StreamDescription& description,
                         const QString& lslXml, std::weak_ptr<TapFeeder> feeder) override
    {
        QMutexLocker locker(&mutex);
        streams.append(Stream{description.name, description.channelCount, lslXml, feeder, {}, {},
                              {}, false});
        return StreamId(streams.size() - 1);
    }
    void streamEnded(StreamId stream) override
    {
        QMutexLocker locker(&mutex);
        streams[stream].ended = true;
        steps << QStringLiteral("ended %1").arg(stream);
    }
    void floatsHanded(StreamId stream, const EegEmgSample* records, int count) override
    {
        QMutexLocker locker(&mutex);
        for (int i = 0; i < count; ++i) {
            FakeLsl::Push push;
            for (int c = 0; c < streams[stream].channels; ++c)
                push.values << records[i].values[c];
            push.stamp = records[i].stamp;
            streams[stream].floats << push;
        }
        steps << QStringLiteral("floats %1").arg(count);
    }
    void textsHanded(StreamId stream, const QStringList& texts, double stamp) override
    {
        QMutexLocker locker(&mutex);
        streams[stream].texts << texts.join(QLatin1Char('|'));
        streams[stream].textStamps << stamp;
        steps << QStringLiteral("text ") + texts.join(QLatin1Char('|'));
    }
    void fencePassed(quint64 fence, TapFeeder* feeder) override
    {
        QMutexLocker locker(&mutex);
        const bool known = !streams.isEmpty() && streams.first().feeder.lock().get() == feeder;
        steps << QStringLiteral("fence %1%2").arg(fence).arg(known ? "" : " from elsewhere");
    }

    QMutex mutex;
    QList<Stream> streams;
    QStringList steps;
};

// Values and stamps of float samples, as texts to compare: "1,2 @ <stamp>".
QStringList floatsOf(const QList<FakeLsl::Push>& pushes)
{
    QStringList texts;
    for (const FakeLsl::Push& push : pushes) {
        QStringList values;
        for (float value : push.values)
            values << QString::number(value);
        texts << values.join(QLatin1Char(',')) + QStringLiteral(" @ ")
                     + QString::number(push.stamp, 'g', 17);
    }
    return texts;
}

enum Action { EegSampleAction, EventX, EmptyEvent };

void act(LslBridge& bridge, Action action, double time)
{
    switch (action) {
    case EegSampleAction:
        bridge.takeBlock(block(2, {time}));
        break;
    case EventX:
        bridge.takeBlock(markerBlock(time, QStringLiteral("x")));
        break;
    case EmptyEvent:
        bridge.takeBlock(markerBlock(time, QString()));
        break;
    }
}

} // namespace

class TestLslBridge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void closeOnIdleDoesNothing();
    void runOpensEachStreamOnce_data();
    void runOpensEachStreamOnce();
    void startKeepsDescriptionWhileUpdateReplacesIt();
    void samplesTakenOnlyWhenTheyShould_data();
    void samplesTakenOnlyWhenTheyShould();
    void runsWithoutStreams_data();
    void runsWithoutStreams();
    void blocksGoOutAsChunksWithTheirOwnStamps_data();
    void blocksGoOutAsChunksWithTheirOwnStamps();
    void consumerChangesAreReportedOnce_data();
    void consumerChangesAreReportedOnce();
    void consumerChangesOfASilentDeviceAreReported();
    void destroyingARunningBridgeStopsIt();
    void pushHeldInsideLiblslHoldsNothingElse();
    void tapGetsWhatTheOutletsGet_data();
    void tapGetsWhatTheOutletsGet();
    void fencePassesAfterWhatCameBeforeIt();
};

void TestLslBridge::initTestCase()
{
    QVERIFY2(lslApi().available, qPrintable(lslApi().failure));
}

void TestLslBridge::cleanup()
{
    FakeLsl::state().openGate();
    QVERIFY(runsEnded());
}

void TestLslBridge::closeOnIdleDoesNothing()
{
    LslBridge bridge;
    QSignalSpy running(&bridge, &LslBridge::pushThreadRunning);
    {
        LogCapture log;
        bridge.close();
        QCOMPARE(log.lines(), QStringList());
    }
    // After a run has been closed the bridge is Idle again.
    QVERIFY(bridge.start(device(serial("idle"), 0)));
    QVERIFY(bridge.isRunning());
    QTRY_COMPARE(running.count(), 1);
    // Captured from before the first close: the run may log its end at once.
    LogCapture log;
    bridge.close();
    QVERIFY(!bridge.isRunning());
    bridge.close();
    QVERIFY(runsEnded());
    QCOMPARE(log.lines().filter(QStringLiteral("try close")).size(), 1); // the second: nothing
    QCOMPARE(stepLines(log.lines()), QStringList{QStringLiteral("end: ")});
}

void TestLslBridge::runOpensEachStreamOnce_data()
{
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<bool>("waitForStreams");
    QTest::addColumn<QStringList>("names");

    const QString waiting = serial("waiting");
    QTest::newRow("closed while waiting")
        << device(waiting, 0) << false
        << QStringList{QStringLiteral("EEG-RQ_T-m-") + waiting,
                       QStringLiteral("MARK-EEG-RQ_T-m-") + waiting};
    const QString streaming = serial("streaming");
    QTest::newRow("closed while streaming")
        << device(streaming, 2) << true
        << QStringList{QStringLiteral("EEG-RQ_T-m-") + streaming,
                       QStringLiteral("MARK-EEG-RQ_T-m-") + streaming};
}

void TestLslBridge::runOpensEachStreamOnce()
{
    QFETCH(DeviceInfo, info);
    QFETCH(bool, waitForStreams);
    QFETCH(QStringList, names);

    FakeLsl::state().reset();
    LogCapture log;
    LslBridge bridge(FakeLsl::counted());
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    QSignalSpy running(&bridge, &LslBridge::pushThreadRunning);
    QSignalSpy finished(&bridge, &LslBridge::pushThreadFinished);
    QVERIFY(bridge.start(info));
    QTRY_COMPARE(running.count(), 1);
    if (waitForStreams)
        QTRY_COMPARE(opened.count(), names.size());
    else
        QCOMPARE(opened.count(), 0); // Waiting: nothing is open yet
    bridge.close();
    QTRY_COMPARE(finished.count(), 1);

    // Every outlet opened is closed again, and the notices came in opening order.
    QCOMPARE(openedNames(opened), names);
    QCOMPARE(FakeLsl::state().opened.load(), names.size());
    QCOMPARE(FakeLsl::state().destroyed.load(), names.size());
    QCOMPARE(stepLines(log.lines()),
             (QStringList{QStringLiteral("start: "), QStringLiteral("end: ")}));
    QCOMPARE(log.count(QStringLiteral("try close LslBridge")), 1);
    QVERIFY(runsEnded());
    QCOMPARE(opened.count(), names.size());
}

void TestLslBridge::startKeepsDescriptionWhileUpdateReplacesIt()
{
    LslBridge bridge;
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    QSignalSpy running(&bridge, &LslBridge::pushThreadRunning);
    QVERIFY(bridge.start(device(serial("first"), 0)));
    QTRY_VERIFY(bridge.waitsForChannels());
    // Running: start returns true and keeps the description, so the thread keeps waiting for
    // a channel count.
    QVERIFY(bridge.start(device(serial("ignored"), 2)));
    QVERIFY(bridge.waitsForChannels());
    QTRY_COMPARE(running.count(), 1);
    QCOMPARE(opened.count(), 0);

    const QString updated = serial("updated");
    QVERIFY(bridge.startOrUpdate(device(updated, 2)));
    QTRY_COMPARE(opened.count(), 2);
    QCOMPARE(openedNames(opened), (QStringList{QStringLiteral("EEG-RQ_T-m-") + updated,
                                              QStringLiteral("MARK-EEG-RQ_T-m-") + updated}));

    // Open streams keep their descriptions; the newest one is used by the next start.
    const QString later = serial("later");
    QVERIFY(bridge.startOrUpdate(device(later, 4)));
    bridge.close();
    const QString restarted = serial("restarted");
    QVERIFY(bridge.startOrUpdate(device(restarted, 2)));
    QTRY_COMPARE(opened.count(), 4);
    QCOMPARE(openedNames(opened).mid(2),
             (QStringList{QStringLiteral("EEG-RQ_T-m-") + restarted,
                          QStringLiteral("MARK-EEG-RQ_T-m-") + restarted}));
    bridge.close();
}

void TestLslBridge::samplesTakenOnlyWhenTheyShould_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QStringList>("lines");

    const QStringList none;
    QTest::newRow("EEG sample") << true << int(EegSampleAction) << true << none;
    QTest::newRow("event") << true << int(EventX) << true
                           << QStringList{QStringLiteral("add event 7   \"x\"")};
    QTest::newRow("empty event") << true << int(EmptyEvent) << false
                                 << QStringList{QStringLiteral("add event 7   \"\"")};
    QTest::newRow("EEG sample while idle") << false << int(EegSampleAction) << false << none;
    QTest::newRow("event while idle") << false << int(EventX) << false
                                      << QStringList{QStringLiteral("add event 7   \"x\"")};
}

void TestLslBridge::samplesTakenOnlyWhenTheyShould()
{
    QFETCH(bool, running);
    QFETCH(int, action);
    QFETCH(bool, stored);
    QFETCH(QStringList, lines);

    LslBridge bridge;
    QSignalSpy up(&bridge, &LslBridge::pushThreadRunning);
    if (running) {
        // Waiting for a channel count: what is taken stays in the buffers.
        QVERIFY(bridge.start(device(serial("slots"), 0)));
        QTRY_COMPARE(up.count(), 1);
    }
    {
        LogCapture log;
        act(bridge, Action(action), 7.0);
        QCOMPARE(log.lines(), lines);
    }
    QCOMPARE(bridge.buffersEmpty(), !stored);
    bridge.close();
}

void TestLslBridge::runsWithoutStreams_data()
{
    QTest::addColumn<bool>("liblsl");
    QTest::addColumn<DeviceInfo>("info");
    QTest::addColumn<QString>("line"); // the one line that says why nothing opened

    QTest::newRow("no liblsl") << false << device(serial("nolib"), 2) << QString();
    const QString rate = serial("rate");
    QTest::newRow("description refused by liblsl")
        << true << device(rate, 2, -5)
        << QStringLiteral("lsl stream EEG-RQ_T-m-%1 not created: The nominal sampling rate of a "
                          "stream must be nonnegative.")
               .arg(rate);
    const QString wide = serial("wide");
    QTest::newRow("more channels than a record holds")
        << true << device(wide, 65)
        << QStringLiteral("lsl stream EEG-RQ_T-m-%1 not created: 65 channels, at most 64").arg(wide);
}

void TestLslBridge::runsWithoutStreams()
{
    QFETCH(bool, liblsl);
    QFETCH(DeviceInfo, info);
    QFETCH(QString, line);

    LogCapture log;
    LslBridge bridge(liblsl ? lslApi() : withoutLiblsl());
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    for (int run = 0; run < 2; ++run) {
        log.clear();
        QVERIFY(bridge.start(info));
        if (!line.isEmpty())
            QTRY_VERIFY(log.contains(line));
        // Samples are taken and dropped; 70 values never reach past the record.
        bridge.takeBlock(block(70, {0.0, 4.0, 8.0}));
        bridge.takeBlock(markerBlock(1.0, QStringLiteral("kept?")));
        QTRY_VERIFY(bridge.buffersEmpty());
        bridge.close();
        QVERIFY(runsEnded());

        QCOMPARE(stepLines(log.lines()),
                 (QStringList{QStringLiteral("start: "), QStringLiteral("end: ")}));
        QCOMPARE(log.count(QStringLiteral("try close LslBridge")), 1);
        QCOMPARE(log.lines().filter(QStringLiteral("not created")).size(), line.isEmpty() ? 0 : 1);
    }
    QCOMPARE(opened.count(), 0);
}

void TestLslBridge::blocksGoOutAsChunksWithTheirOwnStamps_data()
{
    QTest::addColumn<bool>("chunkFunctions");
    QTest::newRow("lsl_push_chunk_ftnp") << true;
    QTest::newRow("library without chunk functions") << false;
}

void TestLslBridge::blocksGoOutAsChunksWithTheirOwnStamps()
{
    QFETCH(bool, chunkFunctions);

    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 3;
    LslBridge bridge(chunkFunctions ? FakeLsl::gated() : FakeLsl::recording(false));
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    QVERIFY(bridge.start(device(serial("chunks"), 3)));
    QTRY_COMPARE(opened.count(), 2);
    QTRY_COMPARE(pushCount(), 1); // the opening's zero sample

    // While the first block's chunk is held inside the library, the next blocks pile up; the
    // pass after it takes them all at once.
    if (chunkFunctions)
        fake.closeGate();
    bridge.takeBlock(block(2, {0.0, 4.0, 8.0}, 10.0f)); // two values for a 3-channel stream
    if (chunkFunctions)
        QTRY_COMPARE(fake.heldAtGate(), 1);
    bridge.takeBlock(block(3, {12.0, 16.0}, 20.0f));
    bridge.takeBlock(block(4, {20.0}, 30.0f)); // four values: the fourth is not the stream's
    fake.openGate();
    QTRY_COMPARE(pushCount(), 7);
    bridge.close();
    QVERIFY(runsEnded());

    QMutexLocker locker(&fake.mutex);
    const QList<FakeLsl::Push> pushes = fake.pushes.mid(1);
    const QList<QList<float>> values = {{10, 11, 0}, {10, 11, 0}, {10, 11, 0},
                                        {20, 21, 22}, {20, 21, 22}, {30, 31, 32}};
    const QList<double> times = {0, 4, 8, 12, 16, 20};
    QCOMPARE(pushes.size(), values.size());
    for (int i = 0; i < pushes.size(); ++i) {
        QCOMPARE(pushes.at(i).values, values.at(i));
        QCOMPARE(pushes.at(i).stamp, stampBase + times.at(i) / 1000.0);
    }
    // One liblsl call per pass, pushthrough on its last sample; without the chunk functions one
    // call per sample, pushthrough on the last of each pass.
    const int calls = pushes.last().call - pushes.first().call + 1;
    QCOMPARE(calls, chunkFunctions ? 2 : 6);
    QCOMPARE(pushes.last().pushthrough, 1);
    if (chunkFunctions) {
        for (int i = 0; i < pushes.size(); ++i)
            QCOMPARE(pushes.at(i).pushthrough, (i == 2 || i == 5) ? 1 : 0);
    }
}

void TestLslBridge::consumerChangesAreReportedOnce_data()
{
    QTest::addColumn<QString>("answers"); // what have-consumers answers on pass after pass
    QTest::addColumn<QStringList>("reports");
    QTest::newRow("never a consumer") << "000" << QStringList{};
    QTest::newRow("one from the first pass on, gone with the run")
        << "111" << QStringList{"on", "off"};
    QTest::newRow("comes, stays, goes") << "01110" << QStringList{"on", "off"};
    QTest::newRow("comes and goes, comes again and stays to the end")
        << "0101" << QStringList{"on", "off", "on", "off"};
}

// Every pass asks once per open outlet; only changes are reported, for each stream, and the
// samples go out only on passes with a consumer. A run that ends reports its consumers gone.
void TestLslBridge::consumerChangesAreReportedOnce()
{
    QFETCH(QString, answers);
    QFETCH(QStringList, reports);

    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 2;
    fake.consumers = 0;
    LslBridge bridge(FakeLsl::switchable());
    // Passes only where the test makes them: no question while the device is silent.
    bridge.setIdleConsumerRefresh(std::chrono::hours(1));
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    QSignalSpy changed(&bridge, &LslBridge::consumerChanged);
    QVERIFY(bridge.start(device(serial("consumers"), 2)));
    QTRY_COMPARE(opened.count(), 2);
    const QStringList names = openedNames(opened);
    QTRY_COMPARE(pushCount(), 1); // the opening's zero sample

    int withConsumer = 0;
    for (int pass = 0; pass < answers.size(); ++pass) {
        fake.consumers = answers.at(pass) == QLatin1Char('1') ? 1 : 0;
        withConsumer += fake.consumers.load();
        bridge.takeBlock(block(2, {4.0 * pass}));
        QTRY_COMPARE(fake.questions.load(), 2 * (pass + 1));
    }
    QTRY_COMPARE(pushCount(), 1 + withConsumer);
    bridge.close();
    QVERIFY(runsEnded());

    QStringList expected;
    for (const QString& report : reports) {
        for (const QString& name : names)
            expected << name + QLatin1Char(' ') + report;
    }
    QStringList seen;
    for (const QList<QVariant>& arguments : changed)
        seen << arguments.at(0).toString() + (arguments.at(1).toBool() ? " on" : " off");
    // The streams of one pass are reported in the order they opened.
    QCOMPARE(seen, expected);
    QCOMPARE(pushCount(), 1 + withConsumer);
}

// A device that sends nothing: a recorder that connects or leaves is still reported, by the
// push thread's own passes without records, and nothing is pushed for them.
void TestLslBridge::consumerChangesOfASilentDeviceAreReported()
{
    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 2;
    fake.consumers = 0;
    LslBridge bridge(FakeLsl::switchable());
    bridge.setIdleConsumerRefresh(std::chrono::milliseconds(20));
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    QSignalSpy changed(&bridge, &LslBridge::consumerChanged);
    QVERIFY(bridge.start(device(serial("silent"), 2)));
    QTRY_COMPARE(opened.count(), 2);
    const QStringList names = openedNames(opened);
    QTRY_COMPARE(pushCount(), 1); // the opening's zero sample
    // Several idle passes ask and report nothing while nothing changes.
    const int asked = fake.questions.load();
    QTRY_VERIFY(fake.questions.load() >= asked + 6);
    QCOMPARE(changed.count(), 0);

    fake.consumers = 1;
    QTRY_COMPARE(changed.count(), 2);
    fake.consumers = 0;
    QTRY_COMPARE(changed.count(), 4);
    // A change can fall between the questions of one pass, so only each stream's own order is
    // fixed.
    QMap<QString, QStringList> seen;
    for (const QList<QVariant>& arguments : changed)
        seen[arguments.at(0).toString()] << (arguments.at(1).toBool() ? "on" : "off");
    QCOMPARE(seen.size(), 2);
    for (const QString& name : names)
        QCOMPARE(seen.value(name), (QStringList{"on", "off"}));
    QCOMPARE(pushCount(), 1);
    bridge.close();
    QVERIFY(runsEnded());
}

void TestLslBridge::destroyingARunningBridgeStopsIt()
{
    FakeLsl::state().reset();
    LogCapture log;
    {
        LslBridge bridge(FakeLsl::counted());
        QSignalSpy opened(&bridge, &LslBridge::streamOpened);
        QVERIFY(bridge.start(device(serial("destroyed"), 2)));
        QTRY_COMPARE(opened.count(), 2);
        bridge.takeBlock(block(2, {0.0, 4.0}));
    }
    QCOMPARE(log.count(QStringLiteral("try close LslBridge")), 1);
    QVERIFY(runsEnded());
    QVERIFY(stepLines(log.lines()).endsWith(QStringLiteral("end: ")));
    QCOMPARE(FakeLsl::state().destroyed.load(), 2);
}

void TestLslBridge::pushHeldInsideLiblslHoldsNothingElse()
{
    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 2;
    fake.closeGate();
    LogCapture log;
    auto bridge = std::make_unique<LslBridge>(FakeLsl::gated());
    QSignalSpy opened(bridge.get(), &LslBridge::streamOpened);
    QSignalSpy finished(bridge.get(), &LslBridge::pushThreadFinished);
    QVERIFY(bridge->start(device(serial("held"), 2)));
    QTRY_COMPARE(opened.count(), 2);
    bridge->takeBlock(block(2, {0.0}));
    QTRY_COMPARE(fake.heldAtGate(), 1);

    // The relay side goes on: samples are taken, the run is stopped and a new one starts and
    // streams while the first push thread is still inside the library.
    for (int i = 1; i <= 100; ++i)
        bridge->takeBlock(block(2, {4.0 * i}));
    bridge->close();
    QVERIFY(bridge->start(device(serial("after"), 2)));
    QTRY_COMPARE(opened.count(), 4);
    bridge->close();
    QTRY_COMPARE(finished.count(), 1);
    QTRY_COMPARE(PushThreads::live(), 1); // the second thread counts itself out after its notice
    QCOMPARE(fake.heldAtGate(), 1);

    // The bridge goes while its old thread is held; the thread still owns what it uses, and
    // once the library lets go it ends its run normally, never cut short.
    bridge.reset();
    QCOMPARE(stepLines(log.lines()).count(QStringLiteral("end: ")), 1);
    fake.openGate();
    QVERIFY(runsEnded());
    QCOMPARE(stepLines(log.lines()).count(QStringLiteral("end: ")), 2);
    QCOMPARE(fake.opened.load(), 4);
    QCOMPARE(fake.destroyed.load(), 4);
}

void TestLslBridge::tapGetsWhatTheOutletsGet_data()
{
    QTest::addColumn<bool>("consumer");
    QTest::addColumn<int>("overflow"); // records past the buffer's bound while a push is held

    QTest::newRow("a consumer, the buffer keeps up") << true << 0;
    QTest::newRow("a consumer, the buffer overflows while a push is held") << true << 5;
    QTest::newRow("no consumer: the outlets drop what the tap still gets") << false << 0;
}

// The copy holds what an inlet connected from the opening on gets: the start samples, every
// record the push thread takes (with or without a consumer), never one the buffer dropped.
void TestLslBridge::tapGetsWhatTheOutletsGet()
{
    QFETCH(bool, consumer);
    QFETCH(int, overflow);

    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 2;
    fake.consumers = consumer ? 1 : 0;
    KeptTap tap;
    auto link = std::make_shared<PushTapLink>(&tap);
    LogCapture log;
    LslBridge bridge(FakeLsl::tapped());
    bridge.setPushTap(link);
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    const QString name = serial("tapped");
    QVERIFY(bridge.start(device(name, 2)));
    QTRY_COMPARE(opened.count(), 2);
    QTRY_COMPARE(pushCount(), 1); // the opening's zero sample

    // The first sample's push is held inside the library while the buffer fills past its bound.
    fake.closeGate();
    bridge.takeBlock(block(2, {0.0}, 1.0f));
    if (consumer)
        QTRY_COMPARE(fake.heldAtGate(), 1);
    else
        QTRY_VERIFY(bridge.buffersEmpty()); // taken and dropped, no push to hold
    QList<double> times;
    for (int i = 1; i < LslBridge::bufferBound + overflow; ++i)
        times << 4.0 * i;
    bridge.takeBlock(block(2, times, 2.0f));
    bridge.takeBlock(markerBlock(10.0, QStringLiteral("x")));
    fake.openGate();
    bridge.close();
    QVERIFY(runsEnded());
    QCOMPARE(log.count(QStringLiteral("lsl ads buffer overflow!")), overflow);

    QMutexLocker fakeLock(&fake.mutex);
    QMutexLocker tapLock(&tap.mutex);
    QCOMPARE(tap.streams.size(), 2);
    const KeptTap::Stream& eeg = tap.streams.at(0);
    const KeptTap::Stream& markers = tap.streams.at(1);
    QCOMPARE(eeg.name, QStringLiteral("EEG-RQ_T-m-") + name);
    QCOMPARE(markers.name, QStringLiteral("MARK-EEG-RQ_T-m-") + name);
    QVERIFY(eeg.ended && markers.ended);
    // Each stream comes with liblsl's own info of its outlet: the instance's uid and creation
    // time, which a description alone does not have.
    const QRegularExpression instance(QStringLiteral(
        "<uid>[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}</uid>"));
    for (const KeptTap::Stream* stream : {&eeg, &markers}) {
        QVERIFY2(stream->lslXml.contains(QStringLiteral("<name>%1</name>").arg(stream->name)),
                 qPrintable(stream->lslXml));
        QVERIFY2(stream->lslXml.contains(instance), qPrintable(stream->lslXml));
        QVERIFY(!stream->lslXml.contains(QStringLiteral("<created_at>0</created_at>")));
    }
    QVERIFY(eeg.lslXml.section(QStringLiteral("<uid>"), 1, 1)
            != markers.lslXml.section(QStringLiteral("<uid>"), 1, 1));

    // The zero sample, the first block's sample, then the second block without what the
    // bound dropped (its oldest ones).
    QCOMPARE(eeg.floats.size(), 1 + LslBridge::bufferBound);
    QCOMPARE(eeg.floats.at(0).values, (QList<float>{0, 0}));
    QCOMPARE(eeg.floats.at(1).values, (QList<float>{1, 2}));
    const double base = eeg.floats.at(1).stamp;
    QCOMPARE(eeg.floats.at(2).values, (QList<float>{2, 3}));
    QCOMPARE(eeg.floats.at(2).stamp, base + 4.0 * (1 + overflow) / 1000.0);
    QCOMPARE(eeg.floats.last().stamp, base + 4.0 * times.size() / 1000.0);
    QCOMPARE(markers.texts, (QStringList{"start", "x"}));
    QCOMPARE(markers.textStamps.at(0), eeg.floats.at(0).stamp); // the opening's t0
    QCOMPARE(markers.textStamps.at(1), base + 0.010);

    // With a consumer the outlets got exactly the same; without one, the start samples only.
    if (consumer) {
        QCOMPARE(floatsOf(fake.pushes), floatsOf(eeg.floats));
        QCOMPARE(fake.texts, markers.texts);
        QCOMPARE(fake.textStamps, markers.textStamps);
    } else {
        QCOMPARE(floatsOf(fake.pushes), floatsOf(eeg.floats.mid(0, 1)));
        QCOMPARE(fake.texts, QStringList{"start"});
    }
    link->detach();
}

// A fence asked of a run comes back once the run has handed over everything appended before
// it; a run that has left takes no fence.
void TestLslBridge::fencePassesAfterWhatCameBeforeIt()
{
    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 2;
    KeptTap tap;
    auto link = std::make_shared<PushTapLink>(&tap);
    LslBridge bridge(FakeLsl::tapped());
    bridge.setPushTap(link);
    QSignalSpy opened(&bridge, &LslBridge::streamOpened);
    QVERIFY(bridge.start(device(serial("fenced"), 2)));
    QTRY_COMPARE(opened.count(), 2);
    QTRY_COMPARE(pushCount(), 1);
    std::shared_ptr<TapFeeder> feeder;
    {
        QMutexLocker locker(&tap.mutex);
        feeder = tap.streams.at(0).feeder.lock();
        QVERIFY(feeder && tap.streams.at(1).feeder.lock() == feeder); // one run feeds both
    }

    fake.closeGate();
    bridge.takeBlock(block(2, {0.0}));
    QTRY_COMPARE(fake.heldAtGate(), 1); // that pass is inside the library
    bridge.takeBlock(block(2, {4.0, 8.0}));
    QVERIFY(feeder->requestFence(7));
    bridge.takeBlock(block(2, {12.0}));
    fake.openGate();
    const auto steps = [&tap] {
        QMutexLocker locker(&tap.mutex);
        return tap.steps;
    };
    QTRY_VERIFY(steps().contains(QStringLiteral("fence 7")));
    bridge.close();
    QVERIFY(runsEnded());
    QVERIFY(!feeder->requestFence(8));

    // The pass after the held one took the two samples before the fence and the one after it
    // at once: the fence comes after all three, so nothing before it is missing.
    QCOMPARE(steps(), (QStringList{"text start", "floats 1", "floats 1", "floats 3", "fence 7",
                                     "ended 0", "ended 1"}));
    link->detach();
}

QTEST_GUILESS_MAIN(TestLslBridge)
#include "tst_lslbridge.moc"
