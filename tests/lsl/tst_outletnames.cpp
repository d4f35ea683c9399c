#include "fakelsl.h"
#include "lsl/lslapi.h"
#include "lsl/lslbridge.h"
#include "lsl/outletnames.h"
#include "lsl/pushthreads.h"

#include <QHash>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

// A device's new bridge (its newer connection) opens its outlets only once the old bridge's
// run has closed the outlets of the same names, on its own push thread, without anyone else
// waiting.
namespace {

// Every outlet of the process by name, and every moment an outlet opened while another of its
// name was open.
struct Outlets {
    QMutex mutex;
    QHash<LslOutlet, QString> names;
    QHash<QString, int> open;
    QStringList doubles;
};

Outlets& outlets()
{
    static Outlets* instance = new Outlets;
    return *instance;
}

LslOutlet trackedOpen(LslStreamInfo info, int32_t chunk, int32_t buffered, int32_t options)
{
    const QString name = QString::fromUtf8(FakeLsl::real().getName(info));
    LslOutlet outlet = FakeLsl::countedOpen(info, chunk, buffered, options);
    QMutexLocker locker(&outlets().mutex);
    if (outlets().open.value(name) > 0)
        outlets().doubles << name;
    ++outlets().open[name];
    outlets().names.insert(outlet, name);
    return outlet;
}

void trackedDestroy(LslOutlet outlet)
{
    {
        QMutexLocker locker(&outlets().mutex);
        --outlets().open[outlets().names.take(outlet)];
    }
    FakeLsl::countedDestroy(outlet);
}

// Real liblsl with consumers always there, chunk pushes held at the test's gate, and every
// outlet's name tracked.
const LslApi& tracked()
{
    static const LslApi api = [] {
        LslApi gatedApi = FakeLsl::gated();
        gatedApi.createOutletEx = &trackedOpen;
        gatedApi.destroyOutlet = &trackedDestroy;
        return gatedApi;
    }();
    return api;
}

} // namespace

namespace {

DeviceInfo device(const QString& serial)
{
    DeviceInfo info;
    info.appId = QStringLiteral("RQ_T");
    info.model = QStringLiteral("m");
    info.serial = serial;
    info.dataType = 2;
    info.eegChannelCount = 2;
    info.eegSampleRate = 250;
    return info;
}

SampleBlock twoChannelSample(double time)
{
    SampleBlock b;
    b.reset(2);
    float* values = b.addSample(time, 100.0 + time / 1000.0);
    values[0] = 1.0f;
    values[1] = 2.0f;
    return b;
}

QString eegName(const QString& serial)
{
    return QStringLiteral("EEG-RQ_T-m-") + serial;
}

bool runsEnded()
{
    const bool ended = PushThreads::waitForAll(std::chrono::seconds(30));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended;
}

} // namespace

class TestOutletNames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void claimsWaitForTheirNames();
    void newBridgeOpensOnlyAfterTheOldOneClosed();
    void newBridgeStoppedWhileWaitingOpensNothing();
    void otherDevicesDoNotWait();

private:
    QString serial;
};

void TestOutletNames::init()
{
    static int round = 0;
    serial = QStringLiteral("on%1-%2").arg(QCoreApplication::applicationPid()).arg(++round);
    FakeLsl::state().reset();
    FakeLsl::state().channels = 2;
    QMutexLocker locker(&outlets().mutex);
    outlets().doubles.clear();
}

void TestOutletNames::cleanup()
{
    FakeLsl::state().openGate();
    QVERIFY(runsEnded());
}

void TestOutletNames::claimsWaitForTheirNames()
{
    const QStringList first{QStringLiteral("A-") + serial, QStringLiteral("B-") + serial};
    QVERIFY(OutletNames::claim(first, [] { return false; }));
    QVERIFY(OutletNames::held(first.at(1)));
    // A claim with a held name gives up once stopped; one with free names goes through.
    QVERIFY(!OutletNames::claim({QStringLiteral("C-") + serial, first.at(1)}, [] { return true; }));
    QVERIFY(!OutletNames::held(QStringLiteral("C-") + serial));
    QVERIFY(OutletNames::claim({QStringLiteral("C-") + serial}, [] { return true; }));
    OutletNames::release({QStringLiteral("C-") + serial});

    // A waiting claim goes through when the names are given back.
    std::atomic<bool> claimed{false};
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        claimed = OutletNames::claim({first.at(0)}, [] { return false; });
    }));
    waiter->start();
    QTRY_COMPARE(OutletNames::waiting(first.at(0)), 1);
    QCOMPARE(OutletNames::waiting(first.at(1)), 0);
    QVERIFY(!claimed);
    OutletNames::release(first);
    QVERIFY(waiter->wait(10000));
    QVERIFY(claimed);
    QCOMPARE(OutletNames::waiting(first.at(0)), 0);
    QVERIFY(OutletNames::held(first.at(0)));
    QVERIFY(!OutletNames::held(first.at(1)));
    OutletNames::release({first.at(0)});
}

void TestOutletNames::newBridgeOpensOnlyAfterTheOldOneClosed()
{
    FakeLsl::State& fake = FakeLsl::state();
    auto old = std::make_unique<LslBridge>(tracked());
    QSignalSpy oldOpened(old.get(), &LslBridge::streamOpened);
    QVERIFY(old->start(device(serial)));
    QTRY_COMPARE(oldOpened.count(), 2);
    // The old run's push thread is held inside the library when its device comes back.
    fake.closeGate();
    old->takeBlock(twoChannelSample(0.0));
    QTRY_COMPARE(fake.heldAtGate(), 1);
    old.reset(); // its connection was taken over: the bridge goes, its run is let go

    LslBridge fresh(tracked());
    QSignalSpy freshOpened(&fresh, &LslBridge::streamOpened);
    QSignalSpy running(&fresh, &LslBridge::pushThreadRunning);
    QVERIFY(fresh.start(device(serial)));
    QTRY_COMPARE(running.count(), 1); // returned at once; the run waits in its own thread
    fresh.takeBlock(twoChannelSample(0.0));
    // Its run waits for the names, having opened nothing.
    QTRY_COMPARE(OutletNames::waiting(eegName(serial)), 1);
    QCOMPARE(freshOpened.count(), 0);
    QCOMPARE(fake.opened.load(), 2);
    QVERIFY(OutletNames::held(eegName(serial)));

    fake.openGate();
    QTRY_COMPARE(freshOpened.count(), 2);
    QCOMPARE(freshOpened.at(0).at(1).toString(), eegName(serial));
    QCOMPARE(fake.opened.load(), 4);
    QCOMPARE(fake.destroyed.load(), 2);
    QMutexLocker locker(&outlets().mutex);
    QCOMPARE(outlets().doubles, QStringList());
}

void TestOutletNames::newBridgeStoppedWhileWaitingOpensNothing()
{
    FakeLsl::State& fake = FakeLsl::state();
    auto old = std::make_unique<LslBridge>(tracked());
    QSignalSpy oldOpened(old.get(), &LslBridge::streamOpened);
    QVERIFY(old->start(device(serial)));
    QTRY_COMPARE(oldOpened.count(), 2);
    fake.closeGate();
    old->takeBlock(twoChannelSample(0.0));
    QTRY_COMPARE(fake.heldAtGate(), 1);
    old.reset();

    auto fresh = std::make_unique<LslBridge>(tracked());
    QSignalSpy running(fresh.get(), &LslBridge::pushThreadRunning);
    QVERIFY(fresh->start(device(serial)));
    QTRY_COMPARE(running.count(), 1);
    QTRY_COMPARE(OutletNames::waiting(eegName(serial)), 1);
    fresh.reset(); // gone again before the old outlets closed
    QTRY_COMPARE(PushThreads::live(), 1); // only the held one is left
    fake.openGate();
    QVERIFY(runsEnded());
    QCOMPARE(fake.opened.load(), 2);
    QCOMPARE(fake.destroyed.load(), 2);
    QVERIFY(!OutletNames::held(eegName(serial)));
}

void TestOutletNames::otherDevicesDoNotWait()
{
    FakeLsl::State& fake = FakeLsl::state();
    auto old = std::make_unique<LslBridge>(tracked());
    QSignalSpy oldOpened(old.get(), &LslBridge::streamOpened);
    QVERIFY(old->start(device(serial)));
    QTRY_COMPARE(oldOpened.count(), 2);
    fake.closeGate();
    old->takeBlock(twoChannelSample(0.0));
    QTRY_COMPARE(fake.heldAtGate(), 1);
    old.reset();

    LslBridge other(tracked());
    QSignalSpy otherOpened(&other, &LslBridge::streamOpened);
    QVERIFY(other.start(device(serial + QStringLiteral("x"))));
    QTRY_COMPARE(otherOpened.count(), 2);
    QCOMPARE(fake.heldAtGate(), 1);
}

QTEST_GUILESS_MAIN(TestOutletNames)
#include "tst_outletnames.moc"
