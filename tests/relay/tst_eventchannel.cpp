/*
 * Sends clock_sync and event commands through a whole relay core and checks both ends: the replies
 * and notices the clients get, and the string samples that reach liblsl. useTestClock() gives the
 * event channel a function table whose push is recordStrings() and a clock that reads g_now. An
 * accepted event is answered first and pushed on another thread, so the tests wait for recorded
 * pushes instead of reading them at once. The recorder is one object for all tests, reset before
 * each; closing its gate holds the push thread, so that events pile up behind it.
 */
#include "devices/devicestatsregistry.h"
#include "lsl/eventoutlet.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "relay/eventchannel.h"
#include "relayharness.h"

#include <condition_variable>
#include <mutex>

// The clock exchange and the groups' events streams, through the relay core: replies, the
// stream's announcement, what reaches liblsl, the monitor entry and the bound on waiting
// events. liblsl underneath is the real one, with its string pushes recorded and gated.
class TestEventChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void describesTheStream();
    void clockSyncReplies_data();
    void clockSyncReplies();
    void refusedEventsChangeNothing_data();
    void refusedEventsChangeNothing();
    void eventsOfAGroupShareOneAnnouncedStream();
    void streamClosesWithItsLastMemberAndComesBack();
    void monitorShowsTheStream();
    void waitingEventsAreBounded();
    void withoutLiblslEventsAreRefused();
};

namespace {

// One two-string push as liblsl received it.
struct StringPush {
    QStringList texts;
    double stamp = 0.0;
};

// Recorded string pushes and a gate that can hold a push inside "liblsl".
struct Recorder {
    // Guards the members below: push threads write them while the test's thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    QList<StringPush> pushes;
    bool gateClosed = false;
    // Pushes stopped at the gate. With the gate open a push raises and lowers this under one lock,
    // so heldNow() does not see it.
    int held = 0;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        pushes.clear();
        gateClosed = false;
        held = 0;
    }
    // The notification is what lets a held push go on; it tests the gate again only when woken.
    void setGate(bool closed)
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = closed;
        changed.notify_all();
    }
    int heldNow()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    // Returns a copy and leaves the list as it is, so sizes and indexes count from the start of
    // the test, not from the last call.
    QList<StringPush> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pushes;
    }
};

Recorder& recorder()
{
    static Recorder* r = new Recorder; // outlives a push thread still at the gate at exit
    return *r;
}

// Stands in for liblsl's push, so its signature must match that entry of the table. The texts are
// read by their lengths, and the fixed 2 relies on the stream having two channels.
int32_t recordStrings(LslOutlet outlet, const char** data, const uint32_t* lengths,
                      double stamp, int32_t pushthrough)
{
    Recorder& r = recorder();
    StringPush push;
    push.stamp = stamp;
    for (int i = 0; i < 2; ++i)
        push.texts << QString::fromUtf8(data[i], int(lengths[i]));
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        ++r.held;
        // Waiting releases the mutex, so the test can read held and open the gate meanwhile.
        r.changed.wait(lock, [&r] { return !r.gateClosed; });
        --r.held;
        // Recorded only after the gate: a held event shows in heldNow() but not yet in taken().
        r.pushes << push;
    }
    // The real push runs with the mutex released, so the test can read the recorder while liblsl
    // works. A recorded push may therefore still be on its way through liblsl.
    return lslApi().pushSampleBuftp(outlet, data, lengths, stamp, pushthrough);
}

// The real table with one entry exchanged, so outlets are still created and closed by liblsl
// itself. It is static because the channel is given its address.
const LslApi& recordingApi()
{
    static const LslApi api = [] {
        LslApi copy = lslApi();
        copy.pushSampleBuftp = &recordStrings;
        return copy;
    }();
    return api;
}

// Seconds on the channel's clock. It stands still unless a test moves it, so stamps can be
// compared exactly.
double g_now = 500.0;

// Appends to each group its own application id: test groups register with their own
// device type, so their streams do not meet those of another test.
struct Group {
    QString appId;
    std::unique_ptr<RelayClient> first;
    std::unique_ptr<RelayClient> second;
};

// The first member registers, which fills appId, and the second joins by that id. With type "EV"
// their events carry the senders "EV|M|A" and "EV|M|B". The arrival notice is taken here so that
// the first member's next message is the reply a test asks for.
Group makeGroup(RelayHarness& relay, const QString& deviceType)
{
    Group group;
    group.first = relay.member(QStringLiteral("register_app/%1/M/A").arg(deviceType), &group.appId);
    group.second = relay.member(QStringLiteral("join_app/%1/%2/M/B").arg(group.appId, deviceType));
    group.first->next(0); // member_online of the second
    return group;
}

QString eventCommand(const QString& id, const QString& command)
{
    return RelayClient::commandText(id, command);
}

// Installs the recording table along with the clock. Call it before the first event, which opens
// the group's stream.
void useTestClock(RelayHarness& relay)
{
    relay.core.eventChannel()->setLslApi(&recordingApi());
    relay.core.eventChannel()->setClock([] { return g_now; });
}

} // namespace

// A skip here makes Qt Test pass over all the test functions, so none of them has to ask whether
// liblsl is there.
void TestEventChannel::initTestCase()
{
    if (!lslApi().available)
        QSKIP("liblsl is not beside the test");
}

// Runs before each data row too. The clock goes back to 500 because the refusal rows and the
// expected replies are reckoned from it.
void TestEventChannel::init()
{
    recorder().reset();
    g_now = 500.0;
}

void TestEventChannel::describesTheStream()
{
    const StreamDescription description =
        eventStreamDescription(QStringLiteral("RQ_20261214170509"));
    QCOMPARE(description.name, QStringLiteral("EVENTS-RQ_20261214170509"));
    QCOMPARE(description.type, QStringLiteral("Markers"));
    QCOMPARE(description.channelCount, 2);
    // In liblsl a nominal rate of 0 means irregular samples and channel format 3 means strings,
    // which suits events that come at no fixed rate.
    QCOMPARE(description.nominalRate, 0.0);
    QCOMPARE(description.channelFormat, 3);
    QCOMPARE(description.sourceId, QStringLiteral("RQ_20261214170509-events"));
    auto channel = [](const QString& label) {
        return MetaElement::element(
            QStringLiteral("channel"),
            {MetaElement::text(QStringLiteral("label"), label),
             MetaElement::text(QStringLiteral("type"), QStringLiteral("Markers"))});
    };
    // The order of the channels is the order of the two strings in a push: the event's value
    // first, then its sender.
    const MetaElement channels = MetaElement::element(
        QStringLiteral("channels"),
        {channel(QStringLiteral("event")), channel(QStringLiteral("sender"))});
    QVERIFY(description.desc.contains(channels));
    QVERIFY(description.desc.contains(
        MetaElement::text(QStringLiteral("application"), QStringLiteral("RQ_20261214170509"))));
}

void TestEventChannel::clockSyncReplies_data()
{
    QTest::addColumn<bool>("member");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");

    // The reply is the client's time exactly as it was written, then two readings of the channel's
    // clock with six decimals. They are equal because g_now stands still; that "1e-3" comes back
    // as "1e-3" shows that the time is not reformatted.
    QTest::newRow("member") << true << "clock_sync/17.25"
                            << resultText("s", "result_ok", "17.25/500.000000/500.000000");
    QTest::newRow("not a member: the clock is no secret")
        << false << "clock_sync/1e-3" << resultText("s", "result_ok", "1e-3/500.000000/500.000000");
    QTest::newRow("extra parts ignored") << true << "clock_sync/4/x"
                                         << resultText("s", "result_ok", "4/500.000000/500.000000");
    QTest::newRow("no time") << true << "clock_sync/"
                             << resultText("s", "result_fail",
                                           "invalid clock_sync: time is not a number");
    QTest::newRow("time a word") << true << "clock_sync/now"
                                 << resultText("s", "result_fail",
                                               "invalid clock_sync: time is not a number");
    // Qt reads "inf" as a valid double, so a successful conversion is not enough to accept a time.
    QTest::newRow("time infinite") << false << "clock_sync/inf"
                                   << resultText("s", "result_fail",
                                                 "invalid clock_sync: time is not a number");
    // Without the slash the text is not taken as a clock_sync with a bad time but as no known
    // command at all.
    QTest::newRow("no slash") << true << "clock_sync"
                              << resultText("s", "result_fail", "unknown cmd");
}

void TestEventChannel::clockSyncReplies()
{
    QFETCH(bool, member);
    QFETCH(QString, command);
    RelayHarness relay;
    useTestClock(relay);
    auto client = member ? relay.member(QStringLiteral("register_app/CS/M/A")) : relay.connect();
    QTEST(client->command(QStringLiteral("s"), command), "reply");
    QVERIFY(client->nothingPending());
}

void TestEventChannel::refusedEventsChangeNothing_data()
{
    QTest::addColumn<bool>("member");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("failure");

    QTest::newRow("not a member") << false << "event//x" << "Please register or join";
    QTest::newRow("no value part") << true << "event/500"
                                   << "invalid event: expected event/<time>/<value>";
    // The time is empty here as well, but that is allowed and means now; only the empty value is
    // refused.
    QTest::newRow("empty value") << true << "event//" << "invalid event: empty value";
    // One byte past the limit, since each "v" is one byte in UTF-8.
    QTest::newRow("value too long") << true << "event//" + QString(1025, QLatin1Char('v'))
                                    << "invalid event: value longer than 1024 bytes";
    QTest::newRow("time a word") << true << "event/x/v" << "invalid event: time is not a number";
    // Comparisons with NaN are false, so the two range checks alone would let it pass.
    QTest::newRow("time NaN") << true << "event/nan/v" << "invalid event: time is not a number";
    // The clock reads 500, so 439 lies 61 s back, past the 60 s allowed; 501.5 in the next row
    // lies 1.5 s ahead, past the 1 s allowed.
    QTest::newRow("too old") << true << "event/439/v"
                             << "invalid event: time more than 60 s in the past";
    QTest::newRow("too far ahead") << true << "event/501.5/v"
                                   << "invalid event: time more than 1 s in the future";
}

void TestEventChannel::refusedEventsChangeNothing()
{
    QFETCH(bool, member);
    QFETCH(QString, command);
    QFETCH(QString, failure);
    RelayHarness relay;
    DeviceStatsRegistry registry;
    relay.core.setDeviceStatsRegistry(&registry);
    useTestClock(relay);
    QString appId;
    auto client = member ? relay.member(QStringLiteral("register_app/RF/M/A"), &appId)
                         : relay.connect();
    QCOMPARE(client->command(QStringLiteral("e1"), command),
             resultText(QStringLiteral("e1"), QStringLiteral("result_fail"), failure));
    // A refusal must come before anything is opened: neither a stream nor a monitor entry may
    // exist afterwards.
    QVERIFY(relay.core.eventChannel()->streamName(appId).isEmpty());
    QVERIFY(registry.devices().isEmpty());
    // Nothing is announced later either: every outlet thread has ended and what it posted has
    // been delivered.
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
    // Waiting for the threads blocks this one, so what they posted to it is still queued until
    // this call.
    QCoreApplication::sendPostedEvents();
    QVERIFY(client->nothingPending());
    QVERIFY(recorder().taken().isEmpty());
}

void TestEventChannel::eventsOfAGroupShareOneAnnouncedStream()
{
    RelayHarness relay;
    useTestClock(relay);
    Group group = makeGroup(relay, QStringLiteral("EV"));
    // A second group that sends nothing; it must get no notice and no stream.
    Group other = makeGroup(relay, QStringLiteral("EW"));
    const QString name = QStringLiteral("EVENTS-") + group.appId;

    // Only the slash after the time separates; the value keeps its own, so "stimulus/left" arrives
    // whole.
    group.first->send(
        eventCommand(QStringLiteral("e1"), QStringLiteral("event/499.5/stimulus/left")));
    QCOMPARE(group.first->next(0),
             resultText(QStringLiteral("e1"), QStringLiteral("result_ok"),
                        QStringLiteral("499.500000")));
    // Moving the clock tells the two stamps apart: an event without a time gets 501, the clock's
    // reading, while the first kept the 499.5 it gave.
    g_now = 501.0;
    group.second->send(eventCommand(QStringLiteral("e2"), QStringLiteral("event//press")));
    QCOMPARE(group.second->next(0),
             resultText(QStringLiteral("e2"), QStringLiteral("result_ok"),
                        QStringLiteral("501.000000")));

    // Both members hear of the stream once, from the relay thread; the other group does not.
    const QString announcement = noticeText(QStringLiteral("LSL_Channel"), name);
    QCOMPARE(group.first->next(), announcement);
    QCOMPARE(group.second->next(), announcement);
    QCOMPARE(relay.core.eventChannel()->streamName(group.appId), name);

    // Two members' events arrive in one list in the order they were sent, each with its own member
    // as the second string.
    QTRY_COMPARE(recorder().taken().size(), 2);
    const QList<StringPush> pushes = recorder().taken();
    QCOMPARE(pushes.at(0).texts, (QStringList{"stimulus/left", "EV|M|A"}));
    QCOMPARE(pushes.at(0).stamp, 499.5);
    QCOMPARE(pushes.at(1).texts, (QStringList{"press", "EV|M|B"}));
    QCOMPARE(pushes.at(1).stamp, 501.0);
    // The outlet thread posts its notices before it pushes: all of them are delivered now.
    QCoreApplication::sendPostedEvents();
    QVERIFY(group.first->nothingPending());
    QVERIFY(group.second->nothingPending());
    QVERIFY(other.first->nothingPending());
    QVERIFY(other.second->nothingPending());
    QVERIFY(relay.core.eventChannel()->streamName(other.appId).isEmpty());
}

void TestEventChannel::streamClosesWithItsLastMemberAndComesBack()
{
    RelayHarness relay;
    useTestClock(relay);
    Group group = makeGroup(relay, QStringLiteral("EC"));
    const QString name = QStringLiteral("EVENTS-") + group.appId;
    group.first->send(eventCommand(QStringLiteral("e1"), QStringLiteral("event//one")));
    QVERIFY(group.first->next(0).contains(QLatin1String("result_ok")));
    QCOMPARE(group.first->next(), noticeText(QStringLiteral("LSL_Channel"), name));

    // One member left: the stream stays.
    QVERIFY(group.second->close());
    QCOMPARE(relay.core.eventChannel()->streamName(group.appId), name);
    QVERIFY(group.first->close());
    // The name is gone as soon as the last member has left; the test does not wait for the
    // outlet's thread.
    QVERIFY(relay.core.eventChannel()->streamName(group.appId).isEmpty());

    // A member that joins later opens it again under the same name at its first event.
    auto back = relay.member(QStringLiteral("join_app/%1/EC/M/C").arg(group.appId));
    QVERIFY(back);
    // Joining alone opens nothing; the stream comes back with the event below.
    QVERIFY(relay.core.eventChannel()->streamName(group.appId).isEmpty());
    back->send(eventCommand(QStringLiteral("e2"), QStringLiteral("event//two")));
    QVERIFY(back->next(0).contains(QLatin1String("result_ok")));
    QCOMPARE(back->next(), noticeText(QStringLiteral("LSL_Channel"), name));
    // The recorder was not reset in between, so the first stream's push is still at index 0 and
    // the new one is at 1.
    QTRY_COMPARE(recorder().taken().size(), 2);
    QCOMPARE(recorder().taken().at(1).texts, (QStringList{"two", "EC|M|C"}));
}

void TestEventChannel::monitorShowsTheStream()
{
    RelayHarness relay;
    DeviceStatsRegistry registry;
    relay.core.setDeviceStatsRegistry(&registry);
    useTestClock(relay);
    Group group = makeGroup(relay, QStringLiteral("EM"));
    const QString name = QStringLiteral("EVENTS-") + group.appId;
    for (int i = 0; i < 3; ++i) {
        group.first->send(eventCommand(QStringLiteral("e%1").arg(i), QStringLiteral("event//x")));
        QVERIFY(group.first->next(0).contains(QLatin1String("result_ok")));
    }
    // The entry and its stream are awaited one after the other, because first() may be called only
    // on a list that is not empty.
    QTRY_COMPARE(registry.devicesAt(monitorClockMs()).size(), 1);
    QTRY_COMPARE(registry.devicesAt(monitorClockMs()).first().streams.size(), 1);
    DeviceSnapshot entry = registry.devicesAt(monitorClockMs()).first();
    QCOMPARE(entry.appId, group.appId);
    QCOMPARE(entry.model, QStringLiteral("events"));
    QCOMPARE(entry.serial, name);
    QCOMPARE(entry.state, DeviceState::Streaming);
    QCOMPARE(entry.packetsReceived, qint64(3));
    QCOMPARE(entry.streams.first().name, name);

    QVERIFY(group.first->close());
    QVERIFY(group.second->close());
    // The entry outlives its stream: it stays in the registry as Gone, with its list of streams
    // emptied.
    entry = registry.devicesAt(monitorClockMs()).first();
    QCOMPARE(entry.state, DeviceState::Gone);
    QVERIFY(entry.streams.isEmpty());
}

void TestEventChannel::waitingEventsAreBounded()
{
    RelayHarness relay;
    useTestClock(relay);
    Group group = makeGroup(relay, QStringLiteral("EB"));
    // Closed before the first event is sent, so that its push cannot slip through.
    recorder().setGate(true);
    group.first->send(eventCommand(QStringLiteral("held"), QStringLiteral("event//held")));
    QVERIFY(group.first->next(0).contains(QLatin1String("result_ok")));
    // The push thread has taken the first event and is held inside "liblsl" with it.
    QTRY_COMPARE(recorder().heldNow(), 1);
    const QString announcement =
        noticeText(QStringLiteral("LSL_Channel"), QStringLiteral("EVENTS-") + group.appId);
    // Both notices are taken now, so that the calls of next(0) below read replies and not the
    // announcement.
    QCOMPARE(group.first->next(), announcement);
    QCOMPARE(group.second->next(), announcement);
    // The held event has already left the queue, so exactly queueBound more fit behind it. Had it
    // still been waiting, the last event of this loop would have been refused.
    for (int i = 0; i < EventOutlet::queueBound; ++i) {
        group.first->send(eventCommand(QStringLiteral("q"), QStringLiteral("event//q")));
        QVERIFY2(group.first->next(0).contains(QLatin1String("result_ok")),
                 qPrintable(QString::number(i)));
    }
    // Sent by the other member, who has no event waiting: the bound belongs to the group's stream,
    // not to the sender.
    group.second->send(eventCommand(QStringLiteral("over"), QStringLiteral("event//over")));
    QCOMPARE(group.second->next(0),
             resultText(QStringLiteral("over"), QStringLiteral("result_fail"),
                        QStringLiteral("invalid event: too many events waiting")));
    recorder().setGate(false);
    // The held event and the queueBound waiting ones come through; the refused one does not. The
    // event sent afterwards makes it queueBound + 2.
    QTRY_COMPARE_WITH_TIMEOUT(recorder().taken().size(), EventOutlet::queueBound + 1, 10000);
    // Drained: the group takes events again.
    group.second->send(eventCommand(QStringLiteral("again"), QStringLiteral("event//again")));
    QVERIFY(group.second->next(0).contains(QLatin1String("result_ok")));
    QTRY_COMPARE(recorder().taken().size(), EventOutlet::queueBound + 2);
    QCOMPARE(recorder().taken().last().texts, (QStringList{"again", "EB|M|B"}));
}

void TestEventChannel::withoutLiblslEventsAreRefused()
{
    static const LslApi missing; // available is false
    RelayHarness relay;
    // Set by hand because useTestClock() would install the recording table, which offers liblsl.
    relay.core.eventChannel()->setLslApi(&missing);
    relay.core.eventChannel()->setClock([] { return g_now; });
    QString appId;
    auto client = relay.member(QStringLiteral("register_app/EN/M/A"), &appId);
    QCOMPARE(client->command(QStringLiteral("e"), QStringLiteral("event//x")),
             resultText(QStringLiteral("e"), QStringLiteral("result_fail"),
                        QStringLiteral("invalid event: LSL streaming is off")));
    QVERIFY(relay.core.eventChannel()->streamName(appId).isEmpty());
    // The clock still answers: an app can sync before a recorder is there.
    QCOMPARE(client->command(QStringLiteral("s"), QStringLiteral("clock_sync/1")),
             resultText(QStringLiteral("s"), QStringLiteral("result_ok"),
                        QStringLiteral("1/500.000000/500.000000")));
}

// The events streams' push threads are let go; none may still be inside liblsl at the end.
void TestEventChannel::cleanupTestCase()
{
    // Opened first, since a test that failed with the gate closed would leave its push thread held
    // and the wait below would run out.
    recorder().setGate(false);
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

QTEST_GUILESS_MAIN(TestEventChannel)
#include "tst_eventchannel.moc"
