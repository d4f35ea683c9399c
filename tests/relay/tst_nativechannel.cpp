/*
 * Sends scripted client messages through a relay and checks three results: the reply to a data
 * description, the notices group members hear when streams open, and the entries a device registry
 * lists as devices come, stream, stop and leave. Two test functions take their cases from tables;
 * the two that need real streams are skipped without liblsl. A device is described first and
 * started afterwards, and its streams open some time after the start message, so the tests read
 * the notices or poll before they look at the streams.
 */
#include "devices/devicestatsregistry.h"
#include "lsl/lslapi.h"
#include "lsl/pushthreads.h"
#include "relayharness.h"

#include <map>
#include <utility>

// The native data channel of the relay core: data descriptions and the announcement of the
// streams a device's bridge opens, which the core sends to the device's group itself.
class TestNativeChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanupTestCase();
    void dataInfoReplies_data();
    void dataInfoReplies();
    void openedStreamsAreAnnouncedToTheGroup();
    void monitorEntriesFollowDeviceMembers_data();
    void monitorEntriesFollowDeviceMembers();
    void monitorShowsTheStreamsOfARun();
};

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new state.
QString stateWord(DeviceState state)
{
    switch (state) {
    case DeviceState::WaitingForDescription:
        return QStringLiteral("waiting");
    case DeviceState::Streaming:
        return QStringLiteral("streaming");
    case DeviceState::Stopped:
        return QStringLiteral("stopped");
    case DeviceState::Gone:
        return QStringLiteral("gone");
    }
    // Reached only for a value without a case above. The entry then ends in a bare blank, as in
    // "M1 S1 ", which matches no row of the tables.
    return QString();
}

// "model serial state" per entry, in the registry's order.
QStringList entries(const QVector<DeviceSnapshot>& devices)
{
    QStringList out;
    for (const DeviceSnapshot& device : devices)
        out << device.model + QLatin1Char(' ') + device.serial + QLatin1Char(' ')
                   + stateWord(device.state);
    return out;
}

} // namespace

// Both command forms start with the command word and the family. The RQ form has eight parts up to
// the scale, the KZRT form five.
void TestNativeChannel::dataInfoReplies_data()
{
    QTest::addColumn<QString>("registration"); // empty: the sender never registers
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");

    const QString ok = QStringLiteral("result_ok");
    const QString fail = QStringLiteral("result_fail");
    QTest::newRow("RQ") << "register_app/RQ/M/S" << "native_data_info/RQ/16/10/8/250/24/0.5"
                        << ok << "";
    QTest::newRow("KZRT") << "register_app/KZRT/M/S" << "native_data_info/KZRT/136/8/500" << ok
                          << "";
    // The form is picked by the family name, so 136 in an RQ description, the code the KZRT rows
    // carry, does not get it refused.
    QTest::newRow("foreign type code is accepted")
        << "register_app/RQ/M/S" << "native_data_info/RQ/136/10/8/250/24/0.5" << ok << "";
    QTest::newRow("not registered") << "" << "native_data_info/KZRT/136/8/500" << fail
                                    << "invalid client";
    // The description is well formed, but a DEV member has nothing to take it. The answer has the
    // same text as the row with zero channels, so clients cannot tell the two refusals apart.
    QTest::newRow("no controller") << "register_app/DEV/M/S" << "native_data_info/KZRT/136/8/500"
                                   << fail << "invalid native data info";
    QTest::newRow("KZRT without channels")
        << "register_app/KZRT/M/S" << "native_data_info/KZRT/136/0/500" << fail
        << "invalid native data info";
    // Seven parts where eight are needed: the command is not recognised at all, hence "unknown
    // cmd" and not "invalid native data info".
    QTest::newRow("too few parts") << "register_app/RQ/M/S" << "native_data_info/RQ/16/10/8/250/24"
                                   << fail << "unknown cmd";
}

void TestNativeChannel::dataInfoReplies()
{
    QFETCH(QString, registration);
    QFETCH(QString, command);
    QFETCH(QString, type);
    QFETCH(QString, value);

    RelayHarness relay;
    // An empty registration gives a client that is connected but no member, which is the "not
    // registered" case.
    std::unique_ptr<RelayClient> client =
        registration.isEmpty() ? relay.connect() : relay.member(registration);
    QVERIFY(client);
    QCOMPARE(client->command(QStringLiteral("i"), command), resultText("i", type, value));
    // The reply must be the sole message: a description alone announces no stream.
    QVERIFY(client->nothingPending());
}

void TestNativeChannel::openedStreamsAreAnnouncedToTheGroup()
{
    if (!lslApi().available)
        QSKIP("liblsl is not beside the test");
    RelayHarness relay;
    QString appId;
    auto device = relay.member(QStringLiteral("register_app/RQ/M1/S1"), &appId);
    // The id filled in by the first registration puts this member into the device's group. The
    // stranger below registers for itself and gets a group of its own.
    auto other = relay.member(QStringLiteral("join_app/") + appId + QStringLiteral("/DEV/M2/S2"));
    auto stranger = relay.member(QStringLiteral("register_app/DEV/M3/S3"));
    QVERIFY(device && other && stranger);
    // Takes the join notice off the queue; left there, it would be read in place of the first
    // stream notice further down.
    QCOMPARE(device->next(0), noticeText("member_online", "DEV|M2|S2"));

    QCOMPARE(device->command("i", "native_data_info/RQ/16/10/8/250/24/0.5"),
             resultText("i", "result_ok", ""));
    // Sent without reading a reply, because the next messages expected are the stream notices
    // themselves.
    device->send(QStringLiteral(R"({"type":"native_data_start/"})"));

    const QString eeg = noticeText("LSL_Channel", "EEG-" + appId + "-M1-S1");
    const QString markers = noticeText("LSL_Channel", "MARK-EEG-" + appId + "-M1-S1");
    // The device hears of its own streams as well as its peer does, and the data stream comes
    // before the marker stream for both.
    for (RelayClient* member : {device.get(), other.get()}) {
        QCOMPARE(member->next(), eeg);
        QCOMPARE(member->next(), markers);
    }
    QVERIFY(relay.logged("App: " + appId + " => " + eeg));
    QVERIFY(relay.logged("App: " + appId + " => " + markers));
    // Asked only after both group members have their notices, so an announcement sent to everybody
    // would have had its chance to show up here.
    QVERIFY(stranger->nothingPending());

    // Stopped and started again, the bridge opens its streams anew and they are announced again.
    device->send(QStringLiteral(R"({"type":"native_data_stop/"})"));
    device->send(QStringLiteral(R"({"type":"native_data_start/"})"));
    // Only the peer is read in the second round; the device's own copies stay unread.
    QCOMPARE(other->next(), eeg);
    QCOMPARE(other->next(), markers);
}

void TestNativeChannel::monitorEntriesFollowDeviceMembers_data()
{
    // Steps: "+name value" connects a client and sends the register or join command value
    // ("%1" stands for the first member's application id), "-name" disconnects it, "name
    // command" sends a server command, "name !type" sends a native data message.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown");    // right after the steps
    QTest::addColumn<QStringList>("remaining"); // once the gone ones are past their hold

    QTest::newRow("one RQ device")
        << QStringList{"+a register_app/RQ/M1/S1"} << QStringList{"M1 S1 waiting"}
        << QStringList{"M1 S1 waiting"};
    // DEV and APP members are left out even when they share a group with others, so of three
    // members only the KZRT one is listed.
    QTest::newRow("members without a device family have no entry")
        << QStringList{"+a register_app/DEV/M1/S1", "+b register_app/KZRT/M2/S2",
                       "+c join_app/%1/APP/M3/S3"}
        << QStringList{"M2 S2 waiting"} << QStringList{"M2 S2 waiting"};
    QTest::newRow("a joining device member gets its own entry")
        << QStringList{"+a register_app/RQ/M1/S1", "+b join_app/%1/KZRT/M2/S2"}
        << QStringList{"M1 S1 waiting", "M2 S2 waiting"}
        << QStringList{"M1 S1 waiting", "M2 S2 waiting"};
    // The description of b has zero channels and is refused, so its entry keeps waiting while a's
    // moves on to stopped without ever having streamed.
    QTest::newRow("a description makes it stopped, a refused one does not")
        << QStringList{"+a register_app/RQ/M1/S1", "+b register_app/KZRT/M2/S2",
                       "a native_data_info/RQ/16/10/8/250/24/0.5",
                       "b native_data_info/KZRT/136/0/500"}
        << QStringList{"M1 S1 stopped", "M2 S2 waiting"}
        << QStringList{"M1 S1 stopped", "M2 S2 waiting"};
    QTest::newRow("a member that leaves is shown gone, then dropped")
        << QStringList{"+a register_app/RQ/M1/S1", "+b register_app/KZRT/M2/S2", "-a"}
        << QStringList{"M1 S1 gone", "M2 S2 waiting"} << QStringList{"M2 S2 waiting"};
    // Model and serial are the same although the client and its name in the script differ. Without
    // the replacement the list would hold "M1 S1 gone" next to "M1 S1 waiting".
    QTest::newRow("the same device back takes the place of its gone entry")
        << QStringList{"+a register_app/RQ/M1/S1", "-a", "+b register_app/RQ/M1/S1"}
        << QStringList{"M1 S1 waiting"} << QStringList{"M1 S1 waiting"};
    // The stop arrives without a start before it and must not keep the entry from turning gone and
    // being dropped.
    QTest::newRow("a stopped member that leaves")
        << QStringList{"+a register_app/RQ/M1/S1", "a native_data_info/RQ/16/10/8/250/24/0.5",
                       "a !native_data_stop/", "-a"}
        << QStringList{"M1 S1 gone"} << QStringList{};
}

void TestNativeChannel::monitorEntriesFollowDeviceMembers()
{
    QFETCH(QStringList, steps);

    // Declared outside the block below so that it outlives the relay, which is given its address,
    // and can still be asked once the relay is destroyed.
    DeviceStatsRegistry registry;
    QStringList shown;
    {
        RelayHarness relay;
        relay.core.setDeviceStatsRegistry(&registry);
        // Declared after the relay, so the clients are destroyed before it.
        std::map<QString, std::unique_ptr<RelayClient>> clients;
        QString firstAppId;
        for (const QString& step : std::as_const(steps)) {
            // Splits at the first blank only: "+b join_app/%1/KZRT/M2/S2" gives the name "+b" and
            // the rest "join_app/%1/KZRT/M2/S2".
            const QString name = step.section(QLatin1Char(' '), 0, 0);
            const QString rest = step.section(QLatin1Char(' '), 1);
            if (name.startsWith(QLatin1Char('+'))) {
                QString appId;
                clients[name.mid(1)] = relay.member(rest.arg(firstAppId), &appId);
                QVERIFY2(clients[name.mid(1)], qPrintable(step));
                // Set once, so later members do not change what "%1" stands for. A join step
                // therefore has to come after the first "+" step.
                if (firstAppId.isEmpty())
                    firstAppId = appId;
            } else if (name.startsWith(QLatin1Char('-'))) {
                QVERIFY(clients[name.mid(1)]->close());
            } else if (rest.startsWith(QLatin1Char('!'))) {
                // "a !native_data_stop/" loses its mark and goes out as
                // {"type":"native_data_stop/"}.
                clients[name]->send(QStringLiteral(R"({"type":"%1"})").arg(rest.mid(1)));
            } else {
                // The reply is not compared; a refused description shows only in the state of its
                // entry.
                clients[name]->command(QStringLiteral("i"), rest);
            }
        }
        // Both lists are asked for from one clock reading. Adding the hold time to it puts a gone
        // entry past its hold without the test having to sleep.
        const qint64 now = monitorClockMs();
        shown = entries(registry.devicesAt(now));
        QTEST(shown, "shown");
        QTEST(entries(registry.devicesAt(now + DeviceStatsRegistry::goneHoldMs)), "remaining");
    }
    // Once the relay is gone, every entry it made is gone too.
    for (const DeviceSnapshot& device : registry.devicesAt(monitorClockMs()))
        QCOMPARE(device.state, DeviceState::Gone);
}

void TestNativeChannel::monitorShowsTheStreamsOfARun()
{
    if (!lslApi().available)
        QSKIP("liblsl is not beside the test");
    DeviceStatsRegistry registry;
    RelayHarness relay;
    relay.core.setDeviceStatsRegistry(&registry);
    QString appId;
    auto device = relay.member(QStringLiteral("register_app/RQ/M1/S1"), &appId);
    QVERIFY(device);
    QCOMPARE(device->command("i", "native_data_info/RQ/16/10/8/250/24/0.5"),
             resultText("i", "result_ok", ""));
    device->send(QStringLiteral(R"({"type":"native_data_start/"})"));
    // One notice for each of the two streams. Reading both makes the test wait until they are
    // open, so the registry can be asked right away.
    QVERIFY(!device->next().isEmpty()); // the streams are announced once open
    QVERIFY(!device->next().isEmpty());

    const QVector<DeviceSnapshot> devices = registry.devicesAt(monitorClockMs());
    // Checked ahead of the first() calls, which must not be made on an empty list.
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.first().appId, appId);
    QCOMPARE(devices.first().state, DeviceState::Streaming);
    QStringList streams;
    // Nobody reads the streams here, so a " consumer" suffix in the result would mean a wrongly
    // set flag.
    for (const StreamStatus& stream : devices.first().streams)
        streams << stream.name + (stream.consumer ? QStringLiteral(" consumer") : QString());
    QCOMPARE(streams, (QStringList{"EEG-" + appId + "-M1-S1", "MARK-EEG-" + appId + "-M1-S1"}));

    device->send(QStringLiteral(R"({"type":"native_data_stop/"})"));
    // Asked straight after the send, without polling: the stop has to show at once, unlike the
    // start.
    QCOMPARE(registry.devicesAt(monitorClockMs()).first().state, DeviceState::Stopped);
    QVERIFY(registry.devicesAt(monitorClockMs()).first().streams.isEmpty());

    // Started again and then gone: a gone device lists no streams, they closed with it.
    device->send(QStringLiteral(R"({"type":"native_data_start/"})"));
    // Polls, since the streams open some time after the start message and no notice is read here.
    // The device must be seen streaming before it leaves, or the empty list below would prove
    // nothing.
    QTRY_COMPARE(registry.devicesAt(monitorClockMs()).first().streams.size(), 2);
    QVERIFY(device->close());
    // Carries out pending deleteLater calls now; they would otherwise wait for an event loop that
    // this function does not return to.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(registry.devicesAt(monitorClockMs()).first().state, DeviceState::Gone);
    QVERIFY(registry.devicesAt(monitorClockMs()).first().streams.isEmpty());
}

// The bridges started here let their push threads go; none may still be inside liblsl when
// the process ends.
void TestNativeChannel::cleanupTestCase()
{
    // Qt Test calls this once, after the last test function. Threads still running after 30
    // seconds fail the run.
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

// Creates a QCoreApplication without a GUI, which supplies the event handling that the polling and
// the deferred deletes above rely on.
QTEST_GUILESS_MAIN(TestNativeChannel)
#include "tst_nativechannel.moc"
