/*
 * Plays scripts of steps against one CommandRelay and compares everything it asks of its core with
 * what the script lists. Each data row gets a fresh MemoryCore and relay; a line becomes a clock
 * move, a departure or a relay call, and the same line supplies the expected effect strings.
 * MemoryCore appends frames, replies, broadcasts and log lines to one list, so the order between
 * the kinds is checked too. That list is compared once, after the last step, and then the commands
 * still pending are counted.
 */
#include "relay/commandrelay.h"
#include "relay/coreaccess.h"
#include "relay/relaymessage.h"

#include <QtTest>

#include <map>
#include <memory>

// The command relay by itself, behind a core in memory and on a clock the test moves: each row
// is a script of commands, results, departures and waits, each with the frames, replies and
// log lines it makes the relay ask the core for.
class TestCommandRelayAccess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void relaysThroughTheCore_data();
    void relaysThroughTheCore();
};

namespace {

// Members by client: group G holds 1 (A/SA), 2 (BT/SB) and 3 (BT/SC); group H holds 4 (BT/SB)
// and 5 (A/SA); group "G|x" holds 6 (BT/SD), whose result id "y" spells the key of a
// command "x|y" in G. Client 9 is connected but no member.
class MemoryCore : public CoreAccess
{
public:
    MemoryCore()
    {
        add(1, "G", "A", "SA");
        add(2, "G", "BT", "SB");
        add(3, "G", "BT", "SC");
        add(4, "H", "BT", "SB");
        add(5, "H", "A", "SA");
        add(6, "G|x", "BT", "SD");
    }

    // Null for a client without a record, which is how client 9 reaches the relay as no member.
    // The map owns the record; the pointer holds until remove() erases it.
    MemberRecord* memberOf(ClientId client) const
    {
        const auto found = records.find(client);
        return found == records.end() ? nullptr : found->second.get();
    }
    // Returns a reference, so an unknown group needs an empty list that outlives the call; hence
    // the static one.
    const QVector<MemberRecord*>& groupMembers(const QString& appId) const override
    {
        static const QVector<MemberRecord*> none;
        const auto found = groups.constFind(appId);
        return found == groups.constEnd() ? none : *found;
    }
    // The text goes in with the last arg() call, so a percent sign in it is not taken for a place
    // marker.
    void send(ClientId client, const QString& text) override
    {
        effects.append(QStringLiteral("to %1: %2").arg(client).arg(text));
    }
    // A refusal to client 2 for c9 is recorded as "result 2 c9 fail: Invalid cmd id => 2 ok c9";
    // the test builds its expected text in this same form.
    void sendResult(ClientId client, const QString& id, bool ok, const QString& text) override
    {
        effects.append(QStringLiteral("result %1 %2 %3: %4")
                           .arg(client)
                           .arg(id, ok ? QStringLiteral("ok") : QStringLiteral("fail"), text));
    }
    // No script lists a broadcast, so one made by the relay fails its row.
    void broadcastMessage(const QString& appId, const QString& type,
                          const QString& text) override
    {
        effects.append(QStringLiteral("broadcast %1 %2: %3").arg(appId, type, text));
    }
    void log(const QString& text) override { effects.append(QStringLiteral("log: ") + text); }

    // The client must have a record. The group's list lets go of the pointer before the map
    // destroys the record; in the other order removeOne would be handed a dangling pointer.
    void remove(ClientId client)
    {
        const auto found = records.find(client);
        groups[found->second->appId].removeOne(found->second.get());
        records.erase(found);
    }

    std::map<ClientId, std::unique_ptr<MemberRecord>> records;
    QHash<QString, QVector<MemberRecord*>> groups;
    QStringList effects;

private:
    void add(ClientId client, const QString& appId, const QString& deviceType,
             const QString& serial)
    {
        auto record = std::make_unique<MemberRecord>();
        record->client = client;
        record->appId = appId;
        record->deviceType = deviceType;
        record->serial = serial;
        // Appending keeps the joining order that a command with a target type alone depends on: BT
        // in G finds client 2 before client 3. The later move into the map changes the record's
        // owner, not its address, so this pointer stays good.
        groups[appId].append(record.get());
        records[client] = std::move(record);
    }
};

} // namespace

// A script line is a step and, after each " -> ", one thing it makes the relay ask of the core,
// in order. Steps: "<client> cmd <id> <target> <target type> [<timeout>]" (a "-" stands for an
// empty target; without a timeout the message's default), "<client> ok <id>",
// "<client> fail <id>", "<client> leaves" or "wait <ms>" (the clock moves on); the step itself
// is the frame's text. What follows: "to <client>", the frame passed on as it is; "fail:
// <value>", a result_fail with the step's id for the step's client; "log: <line>", a window-log
// line. Each sender may have two commands pending.
void TestCommandRelayAccess::relaysThroughTheCore_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("pending"); // commands still awaiting their result at the end

    QTest::newRow("forwarded, then the result goes back") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1"}
        << 0;
    QTest::newRow("a failure result goes back the same way") << QStringList{
        "1 cmd c1 SC BT -> to 3",
        "3 fail c1 -> log: App G => 3 fail c1 -> to 1"}
        << 0;
    QTest::newRow("an answered id is free again") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1",
        "3 cmd c1 SB BT -> to 2"}
        << 1;
    QTest::newRow("target type alone: the first match in joining order") << QStringList{
        "1 cmd c1 - BT -> to 2"}
        << 1;
    // A line without an arrow expects no effect at all, so the sender is not told. That the second
    // command with c1 is forwarded shows that the first was not recorded.
    QTest::newRow("no receiver: nothing sent and the id stays free") << QStringList{
        "1 cmd c1 SX BT",
        "1 cmd c1 SB BT -> to 2"}
        << 1;
    QTest::newRow("the sender never receives its own command") << QStringList{
        "1 cmd c1 SA A",
        "2 ok c1 -> log: App GInvalid cmd id => 2 ok c1 -> fail: Invalid cmd id => 2 ok c1"}
        << 0;
    QTest::newRow("a pending id is refused to every member of the group") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "3 cmd c1 SB BT -> log: App G duplicated cmd id => 3 cmd c1 SB BT"
        " -> fail: duplicated cmd id => 3 cmd c1 SB BT"}
        << 1;
    // Client 4 is in H, where SA/A is client 5. Both commands stay pending, one for each sender,
    // which gives 2.
    QTest::newRow("the same id in another group is free") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "4 cmd c1 SA A -> to 5"}
        << 2;
    // The log names the real reason, but the reply is the one for an unknown id. The refused
    // result leaves the command in place, so client 2 can still answer it.
    QTest::newRow("another member may not answer") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "3 ok c1 -> log: App G result not from the command's receiver => 3 ok c1"
        " -> fail: Invalid cmd id => 3 ok c1",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1"}
        << 0;
    QTest::newRow("nor may the sender itself") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "1 fail c1 -> log: App G result not from the command's receiver => 1 fail c1"
        " -> fail: Invalid cmd id => 1 fail c1",
        "2 fail c1 -> log: App G => 2 fail c1 -> to 1"}
        << 0;
    QTest::newRow("a result without its command") << QStringList{
        "2 ok c9 -> log: App GInvalid cmd id => 2 ok c9 -> fail: Invalid cmd id => 2 ok c9"}
        << 0;
    QTest::newRow("a second result finds nothing") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1",
        "2 ok c1 -> log: App GInvalid cmd id => 2 ok c1 -> fail: Invalid cmd id => 2 ok c1"}
        << 0;
    // Joined with "|", group G with id "x|y" and group "G|x" with id "y" both give "G|x|y". The
    // lookup alone would therefore accept client 6; the refusal depends on the groups being told
    // apart as well.
    QTest::newRow("a key spelt from another group is refused, the command stays") << QStringList{
        "1 cmd x|y SB BT -> to 2",
        "6 ok y -> log: App G|x Invalid responser => 6 ok y -> fail: Invalid responser => 6 ok y",
        "2 ok x|y -> log: App G => 2 ok x|y -> to 1"}
        << 0;
    QTest::newRow("a client that is no member") << QStringList{
        "9 cmd c1 SB BT -> log: Please register or join => 9 cmd c1 SB BT"
        " -> fail: Please register or join",
        "9 ok c1 -> log: Please register or join => 9 ok c1 -> fail: Please register or join"}
        << 0;
    QTest::newRow("the sender leaving ends its commands") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "1 leaves",
        "2 ok c1 -> log: App GInvalid cmd id => 2 ok c1 -> fail: Invalid cmd id => 2 ok c1",
        "3 cmd c1 SB BT -> to 2"}
        << 1;
    // The command counts for its sender, so the departure of client 2 leaves c1 taken and the
    // count at 1, although its receiver can no longer answer.
    QTest::newRow("the receiver leaving keeps the command pending") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "2 leaves",
        "1 cmd c1 SC BT -> log: App G duplicated cmd id => 1 cmd c1 SC BT"
        " -> fail: duplicated cmd id => 1 cmd c1 SC BT"}
        << 1;

    // The pending bound, before any deadline has come.
    QTest::newRow("past the bound a command is refused until a result frees a place")
        << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "1 cmd c2 SB BT -> to 2",
        "1 cmd c3 SC BT -> log: App G too many pending commands => 1 cmd c3 SC BT"
        " -> fail: too many pending commands",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1",
        "1 cmd c3 SC BT -> to 3",
        "1 cmd c4 SC BT -> log: App G too many pending commands => 1 cmd c4 SC BT"
        " -> fail: too many pending commands"}
        << 2;
    QTest::newRow("the bound is per sender") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "1 cmd c2 SB BT -> to 2",
        "3 cmd c3 SB BT -> to 2"}
        << 3;

    // Deadlines: forwarding time plus the timeout, read on the test's clock.
    QTest::newRow("a result after the deadline is still relayed") << QStringList{
        "1 cmd c1 SB BT 100 -> to 2",
        "wait 60000",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1"}
        << 0;
    // Passing the deadline removes nothing by itself. Client 1 has one command of its two, so no
    // place is needed and c1 remains a duplicate.
    QTest::newRow("an expired command still holds its id") << QStringList{
        "1 cmd c1 SB BT 100 -> to 2",
        "wait 100",
        "1 cmd c1 SC BT -> log: App G duplicated cmd id => 1 cmd c1 SC BT"
        " -> fail: duplicated cmd id => 1 cmd c1 SC BT"}
        << 1;
    // The third command pushes out c1 alone: c2, just as expired, is still answered. The id c1 is
    // then free, even for client 3. What remains is c3 of client 1 and the new c1 of client 3.
    QTest::newRow("at the bound an expired command gives way, its late result is unknown")
        << QStringList{
        "1 cmd c1 SB BT 100 -> to 2",
        "1 cmd c2 SB BT 100 -> to 2",
        "wait 100",
        "1 cmd c3 SC BT -> to 3",
        "2 ok c1 -> log: App GInvalid cmd id => 2 ok c1 -> fail: Invalid cmd id => 2 ok c1",
        "2 ok c2 -> log: App G => 2 ok c2 -> to 1",
        "3 cmd c1 SB BT -> to 2"}
        << 2;
    // c1 is due at 100 and c2, forwarded at 1, at 101. At 100 only c1 makes room, for c3, so c4 is
    // refused; at 101 c2 makes room for it.
    QTest::newRow("one millisecond before the deadline nothing gives way") << QStringList{
        "1 cmd c1 SB BT 100 -> to 2",
        "wait 1",
        "1 cmd c2 SB BT 100 -> to 2",
        "wait 99",
        "1 cmd c3 SC BT -> to 3",
        "1 cmd c4 SC BT -> log: App G too many pending commands => 1 cmd c4 SC BT"
        " -> fail: too many pending commands",
        "wait 1",
        "1 cmd c4 SC BT -> to 3"}
        << 2;
    // At 300 both have expired. c2 was due at 100 and goes first, although c1 was forwarded before
    // it.
    QTest::newRow("the command whose deadline came first gives way") << QStringList{
        "1 cmd c1 SB BT 300 -> to 2",
        "1 cmd c2 SB BT 100 -> to 2",
        "wait 300",
        "1 cmd c3 SC BT -> to 3",
        "2 ok c1 -> log: App G => 2 ok c1 -> to 1",
        "2 ok c2 -> log: App GInvalid cmd id => 2 ok c2 -> fail: Invalid cmd id => 2 ok c2"}
        << 1;
    QTest::newRow("with equal deadlines the first forwarded gives way") << QStringList{
        "1 cmd c1 SB BT 100 -> to 2",
        "1 cmd c2 SB BT 100 -> to 2",
        "wait 100",
        "1 cmd c3 SC BT -> to 3",
        "2 ok c2 -> log: App G => 2 ok c2 -> to 1"}
        << 1;
    // At 100 c3 takes the place of c1. c2 is due at 5000 and c3 at 5100, so nothing has expired
    // that could make room for c4.
    QTest::newRow("each new command takes the place of one expired command") << QStringList{
        "1 cmd c1 SB BT 100 -> to 2",
        "1 cmd c2 SB BT 5000 -> to 2",
        "wait 100",
        "1 cmd c3 SC BT -> to 3",
        "1 cmd c4 SC BT -> log: App G too many pending commands => 1 cmd c4 SC BT"
        " -> fail: too many pending commands"}
        << 2;
    // The commands of client 1 are due at 5000, one millisecond away. The only expired one belongs
    // to client 3 and does not help client 1.
    QTest::newRow("another sender's expired command does not give way") << QStringList{
        "3 cmd c1 SB BT 0 -> to 2",
        "1 cmd c2 SB BT -> to 2",
        "1 cmd c3 SB BT -> to 2",
        "wait 4999",
        "1 cmd c4 SC BT -> log: App G too many pending commands => 1 cmd c4 SC BT"
        " -> fail: too many pending commands"}
        << 3;
    QTest::newRow("no timeout: 5000 ms") << QStringList{
        "1 cmd c1 SB BT -> to 2",
        "1 cmd c2 SB BT -> to 2",
        "wait 4999",
        "1 cmd c3 SC BT -> log: App G too many pending commands => 1 cmd c3 SC BT"
        " -> fail: too many pending commands",
        "wait 1",
        "1 cmd c3 SC BT -> to 3"}
        << 2;
    // The deadline equals the time of forwarding, so a deadline that is exactly now must count as
    // passed.
    QTest::newRow("timeout 0 has expired when forwarded") << QStringList{
        "1 cmd c1 SB BT 0 -> to 2",
        "1 cmd c2 SB BT 0 -> to 2",
        "1 cmd c3 SC BT -> to 3"}
        << 2;
    // Unlike 0, which is kept, -1 and the smallest int are both raised to 100: refused at 99,
    // accepted at 100.
    QTest::newRow("a negative timeout counts as 100 ms") << QStringList{
        "1 cmd c1 SB BT -1 -> to 2",
        "1 cmd c2 SB BT -2147483648 -> to 2",
        "wait 99",
        "1 cmd c3 SC BT -> log: App G too many pending commands => 1 cmd c3 SC BT"
        " -> fail: too many pending commands",
        "wait 1",
        "1 cmd c3 SC BT -> to 3"}
        << 2;
    QTest::newRow("a timeout past 60 s counts as 60 s") << QStringList{
        "1 cmd c1 SB BT 70000 -> to 2",
        "1 cmd c2 SB BT 2147483647 -> to 2",
        "wait 59999",
        "1 cmd c3 SC BT -> log: App G too many pending commands => 1 cmd c3 SC BT"
        " -> fail: too many pending commands",
        "wait 1",
        "1 cmd c3 SC BT -> to 3"}
        << 2;
}

void TestCommandRelayAccess::relaysThroughTheCore()
{
    QFETCH(QStringList, script);

    MemoryCore core;
    CommandRelay relay(core);
    relay.setMaxPendingPerSender(2);
    // Far from the clock's zero, so that no deadline computed here can be mistaken for one.
    CommandClock::time_point now = CommandClock::time_point() + std::chrono::hours(1000);
    // The lambda holds now by reference, so each wait step moves the relay's clock as well.
    relay.setClock([&now] { return now; });
    QStringList expected;
    for (const QString& line : script) {
        // The frames and log texts contain "=>" but not " -> ", so the split cuts only between the
        // step and its effects.
        const QStringList parts = line.split(QStringLiteral(" -> "));
        const QString step = parts.first();
        const QStringList word = step.split(QLatin1Char(' '));
        if (word.at(0) == QLatin1String("wait")) {
            now += std::chrono::milliseconds(word.at(1).toInt());
            continue;
        }
        const ClientId client = word.at(0).toULongLong();
        for (const QString& caused : parts.mid(1)) {
            // "to 2" after the step "1 cmd c1 SB BT" becomes "to 2: 1 cmd c1 SB BT", which also
            // checks that the frame is passed on unchanged.
            if (caused.startsWith(QLatin1String("to ")))
                expected.append(caused + QStringLiteral(": ") + step);
            else if (caused.startsWith(QLatin1String("fail: ")))
                expected.append(QStringLiteral("result %1 %2 ").arg(client).arg(word.at(2))
                                + caused);
            else
                expected.append(caused);
        }
        if (word.at(1) == QLatin1String("leaves")) {
            // The relay needs the member's record to find its commands, so they are dropped before
            // remove() destroys it.
            relay.dropCommandsOf(core.memberOf(client));
            core.remove(client);
            continue;
        }
        RelayMessage message;
        message.id = word.at(2);
        // "ok" and "fail" make the same call; they differ only in the frame's text.
        const bool isResult = word.at(1) != QLatin1String("cmd");
        if (!isResult) {
            message.target = word.at(3) == QLatin1String("-") ? QString() : word.at(3);
            message.targetType = word.at(4);
            // Without the sixth word the message keeps its own default, which the "no timeout" row
            // measures as 5000 ms.
            if (word.size() > 5)
                message.timeout = word.at(5).toInt();
        }
        relay.relay(client, core.memberOf(client), isResult, message, step);
    }
    QCOMPARE(core.effects, expected);
    // Each member's count of commands awaiting their result, summed over those still there.
    int pendingCounted = 0;
    for (const auto& record : core.records)
        pendingCounted += relay.pendingOf(record.second.get());
    QTEST(pendingCounted, "pending");
}

QTEST_GUILESS_MAIN(TestCommandRelayAccess)
#include "tst_commandrelayaccess.moc"
