#include "../lsl/logcapture.h"
#include "relay/coreaccess.h"
#include "relay/outletwatch.h"

#include "devices/devicestats.h"
#include "lsl/outletowner.h"

#include <QtTest>

#include <memory>

// The OutletWatch by itself: outlet owners whose notices the test emits, a core in memory
// that records what the watch asks of it, a monitor entry and the log. Each row is a script
// of notices with what the group hears, what the entry lists and what the log says.
class TestOutletWatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noticesReachGroupEntryAndLog_data();
    void noticesReachGroupEntryAndLog();
    void ownersAreWatchedApart();
};

namespace {

class MemoryCore : public CoreAccess
{
public:
    const QVector<MemberRecord*>& groupMembers(const QString&) const override
    {
        static const QVector<MemberRecord*> none;
        return none;
    }
    void send(ClientId client, const QString& text) override
    {
        effects.append(QStringLiteral("to %1: %2").arg(client).arg(text));
    }
    void sendResult(ClientId client, const QString& id, bool, const QString&) override
    {
        effects.append(QStringLiteral("result %1 %2").arg(client).arg(id));
    }
    void broadcastMessage(const QString& appId, const QString& type,
                          const QString& text) override
    {
        effects.append(QStringLiteral("broadcast %1 %2: %3").arg(appId, type, text));
    }
    void log(const QString& text) override { effects.append(QStringLiteral("log ") + text); }

    QStringList effects;
};

// An owner whose run is current or not as the test says; its notices are emitted by hand.
class Outlets : public OutletOwner
{
public:
    bool isRunning() const override { return running; }
    bool running = true;
};

qint64 fakeNow()
{
    return 1000;
}

} // namespace

// Each step: "open NAME", "consumer NAME", "gone NAME" or "stop" (the run is no longer
// current, as after a bridge's close, and the monitor's streams are cleared as the controller
// does).
void TestOutletWatch::noticesReachGroupEntryAndLog_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("effects");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("logLines");

    const QString open = QStringLiteral("broadcast G LSL_Channel: %1");
    const QString line = QStringLiteral("App G stream %1 consumer %2");
    QTest::newRow("streams open and are announced once each")
        << QStringList{"open EEG-x", "open MARK-x"}
        << QStringList{open.arg("EEG-x"), open.arg("MARK-x")}
        << QStringList{"EEG-x no", "MARK-x no"} << QStringList{};
    QTest::newRow("consumers come and go")
        << QStringList{"open EEG-x", "open MARK-x", "consumer MARK-x", "consumer EEG-x",
                       "gone MARK-x"}
        << QStringList{open.arg("EEG-x"), open.arg("MARK-x")}
        << QStringList{"EEG-x yes", "MARK-x no"}
        << QStringList{line.arg("MARK-x", "connected"), line.arg("EEG-x", "connected"),
                       line.arg("MARK-x", "disconnected")};
    // A run stopped before its streams opened still opens them on its way out: the group hears
    // of them, the monitor does not list them.
    QTest::newRow("a stopped run's streams are announced, not listed")
        << QStringList{"open EEG-x", "stop", "open EEG-x"}
        << QStringList{open.arg("EEG-x"), open.arg("EEG-x")} << QStringList{}
        << QStringList{};
}

void TestOutletWatch::noticesReachGroupEntryAndLog()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, effects);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, logLines);

    MemoryCore core;
    OutletWatch watch(core);
    Outlets outlets;
    auto stats = std::make_shared<DeviceStats>(1, QStringLiteral("G"), QStringLiteral("M"),
                                               QStringLiteral("S"));
    watch.watch(&outlets, QStringLiteral("G"), stats);
    LogCapture log;
    for (const QString& step : steps) {
        const QString name = step.section(QLatin1Char(' '), 1);
        if (step.startsWith(QLatin1String("open ")))
            Q_EMIT outlets.streamOpened(QStringLiteral("G"), name);
        else if (step.startsWith(QLatin1String("consumer ")))
            Q_EMIT outlets.consumerChanged(name, true);
        else if (step.startsWith(QLatin1String("gone ")))
            Q_EMIT outlets.consumerChanged(name, false);
        else if (step == QLatin1String("stop")) {
            outlets.running = false;
            stats->clearStreams();
        }
    }
    QCOMPARE(core.effects, effects);
    QStringList flags;
    for (const StreamStatus& stream : stats->snapshot(fakeNow()).streams)
        flags << stream.name + (stream.consumer ? QStringLiteral(" yes") : QStringLiteral(" no"));
    QCOMPARE(flags, listed);
    QCOMPARE(log.lines(), logLines);
}

// Two owners of two groups, one without a monitor entry: each notice names its own group, and
// an owner that is gone is heard no more.
void TestOutletWatch::ownersAreWatchedApart()
{
    MemoryCore core;
    OutletWatch watch(core);
    Outlets devices;
    auto events = std::make_unique<Outlets>();
    watch.watch(&devices, QStringLiteral("G"), nullptr);
    watch.watch(events.get(), QStringLiteral("H"), nullptr);
    LogCapture log;
    Q_EMIT events->streamOpened(QStringLiteral("H"), QStringLiteral("EVENTS-H"));
    Q_EMIT devices.streamOpened(QStringLiteral("G"), QStringLiteral("EEG-G"));
    Q_EMIT events->consumerChanged(QStringLiteral("EVENTS-H"), true);
    events.reset();
    Q_EMIT devices.consumerChanged(QStringLiteral("EEG-G"), true);
    QCOMPARE(core.effects, (QStringList{"broadcast H LSL_Channel: EVENTS-H",
                                        "broadcast G LSL_Channel: EEG-G"}));
    QCOMPARE(log.lines(), (QStringList{"App H stream EVENTS-H consumer connected",
                                       "App G stream EEG-G consumer connected"}));
}

QTEST_GUILESS_MAIN(TestOutletWatch)
#include "tst_outletwatch.moc"
