// The outlet runs' one stop rule, for both kinds of run: whatever the owner accepted before it
// let its run go reaches the outlet, even when the push thread is held inside liblsl at the
// moment of the stop and the owner is gone when it comes out.
#include "fakelsl.h"
#include "lsl/eventoutlet.h"
#include "lsl/lslbridge.h"
#include "lsl/pushthreads.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

class TestOutletStop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void acceptedBeforeTheStopIsPushed_data();
    void acceptedBeforeTheStopIsPushed();
};

namespace {

enum Kind { DeviceStreams, Events };

// Waits for every push thread of the process to finish its run.
bool runsEnded()
{
    const bool ended = PushThreads::waitForAll(std::chrono::seconds(30));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended;
}

// What an owner of either kind lets the test do: wait for its streams, accept record i, let
// its run go.
struct Owner {
    std::function<void(int)> accept;
    std::function<void()> stop;
    OutletOwner* notices = nullptr;
    int streams = 0;
};

} // namespace

Q_DECLARE_METATYPE(Kind)

void TestOutletStop::initTestCase()
{
    QVERIFY2(lslApi().available, qPrintable(lslApi().failure));
}

void TestOutletStop::cleanup()
{
    FakeLsl::state().openGate();
    QVERIFY(runsEnded());
}

void TestOutletStop::acceptedBeforeTheStopIsPushed_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("count");
    QTest::newRow("device streams") << DeviceStreams << 21;
    QTest::newRow("events") << Events << 21;
}

void TestOutletStop::acceptedBeforeTheStopIsPushed()
{
    QFETCH(Kind, kind);
    QFETCH(int, count);
    FakeLsl::State& fake = FakeLsl::state();
    fake.reset();
    fake.channels = 1;
    const QString appId = QStringLiteral("STOP_%1").arg(QCoreApplication::applicationPid());

    Owner owner;
    std::unique_ptr<LslBridge> bridge;
    std::unique_ptr<EventOutlet> events;
    if (kind == DeviceStreams) {
        bridge = std::make_unique<LslBridge>(FakeLsl::gated());
        owner.notices = bridge.get();
        owner.streams = 2; // EEG and Markers
        LslBridge* b = bridge.get();
        owner.accept = [b](int i) {
            SampleBlock block;
            block.reset(1);
            *block.addSample(4.0 * i, 100.0 + i) = float(i);
            b->takeBlock(block);
        };
        owner.stop = [&bridge] { bridge.reset(); };
    } else {
        events = std::make_unique<EventOutlet>(FakeLsl::gatedStrings(), appId, nullptr);
        owner.notices = events.get();
        owner.streams = 1;
        EventOutlet* e = events.get();
        owner.accept = [e](int i) {
            QVERIFY(e->push(EventSample{QString::number(i), QStringLiteral("T|M|S"), 1.0}));
        };
        owner.stop = [&events] { events.reset(); };
    }
    QSignalSpy opened(owner.notices, &OutletOwner::streamOpened);
    if (bridge) {
        DeviceInfo info;
        info.appId = appId;
        info.serial = appId;
        info.dataType = 2;
        info.eegChannelCount = 1;
        info.eegSampleRate = 250;
        QVERIFY(bridge->start(info));
    }
    QTRY_COMPARE(opened.count(), owner.streams);

    // The first record holds the push thread inside liblsl; the rest wait in the run.
    fake.closeGate();
    owner.accept(0);
    QTRY_COMPARE(fake.heldAtGate(), 1);
    for (int i = 1; i < count; ++i)
        owner.accept(i);
    owner.stop();
    fake.openGate();
    QVERIFY(runsEnded());

    QStringList expected;
    QStringList got;
    for (int i = 0; i < count; ++i)
        expected << (kind == Events ? QString::number(i) + QStringLiteral("|T|M|S")
                                    : QString::number(i));
    QMutexLocker locker(&fake.mutex);
    if (kind == Events) {
        got = fake.texts;
    } else {
        // The opening's zero sample is pushed before any record.
        for (const FakeLsl::Push& push : std::as_const(fake.pushes).mid(1))
            got << QString::number(push.values.value(0));
    }
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestOutletStop)
#include "tst_outletstop.moc"
