/*
 * Drives the relay core with text frames from simulated clients and checks how applications are
 * created, joined, listed, left and evicted. A test connects RelayClient objects through the
 * shared RelayHarness, sends commands, and compares replies, log lines and the application lists
 * collected in appLists. Frames queue up per client and next() takes them in order, so notices
 * caused by later joins must be read before a later reply or nothingPending() can be checked. The
 * _data functions supply rows for the test of the same name, and init() and cleanup() give each
 * run its own relay.
 */
#include "lsl/pushthreads.h"
#include "relayharness.h"

// Dispatch and application groups, against the relay core in memory.
class TestGroups : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void cleanupTestCase();

    void invalidFramesAreLoggedOnly_data();
    void invalidFramesAreLoggedOnly();
    void nativeChannelFramesAreLoggedOnly_data();
    void nativeChannelFramesAreLoggedOnly();
    void serverCommandsFromAStranger_data();
    void serverCommandsFromAStranger();
    void registerJoinAndList();
    void joinRefusals();
    void registrationKeyReattaches();
    void sameSecondRegistrationsShareAGroup();
    void typedMessagesGoToOneMemberUnanswered();
    void leavingMembersAreAnnounced();
    void appsOutliveTheirMembers();
    void hugeIdComesBackWhole();
    void membersPerGroupAreBounded_data();
    void membersPerGroupAreBounded();
    void oldestMemberlessAppMakesRoom_data();
    void oldestMemberlessAppMakesRoom();
    void appsAllWithMembersRefuseANewOne();

private:
    // Takes a whole command value, either register_app/... or join_app/..., and can hand back the
    // application id through appId. Callers test the pointer with QVERIFY and must hold on to it:
    // destroying the client makes it leave its group.
    std::unique_ptr<RelayClient> member(const QString& value, QString* appId = nullptr)
    {
        return relay->member(value, appId);
    }

    // The clients are locals of the test functions, so they are destroyed before cleanup() resets
    // this.
    std::unique_ptr<RelayHarness> relay;
};

namespace {

// The prefix is the first field of the register_app value and the 14 digits come from the clock,
// so this fits only ids registered under RQ.
const QRegularExpression generatedId(QStringLiteral("^RQ_\\d{14}$"));

} // namespace

// Qt Test calls this before each data row as well, so limits, ids and log lines from one row
// cannot satisfy or upset the next.
void TestGroups::init()
{
    relay = std::make_unique<RelayHarness>();
}

void TestGroups::cleanup()
{
    relay.reset();
}

// Rows that are not one complete JSON object, whether by syntax, by kind or by depth.
void TestGroups::invalidFramesAreLoggedOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("not JSON") << "hello";
    QTest::newRow("empty frame") << "";
    QTest::newRow("number") << "42";
    QTest::newRow("string") << "\"list_app\"";
    QTest::newRow("null") << "null";
    // The part before the x is a valid command; it must not run just because the parser could read
    // that far.
    QTest::newRow("garbage after the object") << R"({"type":"cmd","id":"1","value":"list_app"}x)";
    // Each of the 3000 braces becomes {"a": and the value 1 is closed by 3000 braces, so the text
    // is well formed and only its depth can be the reason for refusal.
    QTest::newRow("nesting too deep") << QString(3000, '{').replace("{", "{\"a\":") + "1"
                                             + QString(3000, '}');
    QTest::newRow("unterminated") << R"({"type":"cmd","id":"1","value":"list_app")";
}

void TestGroups::invalidFramesAreLoggedOnly()
{
    QFETCH(QString, text);
    auto client = relay->connect();
    QVERIFY(client);
    client->send(text);
    // The log must hold the text unchanged after the prefix, which for the empty frame leaves the
    // prefix alone.
    QVERIFY(relay->logged(QStringLiteral("Invalid: ") + text));
    QVERIFY(client->nothingPending());
}

// These rows all parse as JSON, which separates them from the "Invalid: " rows above.
void TestGroups::nativeChannelFramesAreLoggedOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("array") << R"([{"type":"cmd","id":"1","value":"list_app"}])";
    QTest::newRow("empty object") << "{}";
    QTest::newRow("unknown type") << R"({"type":"hello"})";
    // The type is compared case-sensitively, so CMD is not taken for a command.
    QTest::newRow("type in other case") << R"({"type":"CMD","id":"1","value":"list_app"})";
    QTest::newRow("type not a string") << R"({"type":["cmd"],"id":"1","value":"list_app"})";
    QTest::newRow("target_type not a string") << R"({"type":"ping","target_type":7})";
}

// Frames that are no command, result or typed message: logged by the native data channel
// with or without the sender's application, and never answered.
void TestGroups::nativeChannelFramesAreLoggedOnly()
{
    QFETCH(QString, text);
    auto stranger = relay->connect();
    QString appId;
    auto registered = member(QStringLiteral("register_app/RQ/M1/S1"), &appId);
    QVERIFY(stranger && registered);

    // The same text goes out twice, because the wording of the log line depends on whether the
    // sender belongs to an application.
    stranger->send(text);
    QVERIFY(relay->logged(QStringLiteral("Please register or join => ") + text));
    QVERIFY(stranger->nothingPending());
    registered->send(text);
    QVERIFY(relay->logged(QStringLiteral("App ") + appId + QStringLiteral(" Unknown msg: ") + text));
    QVERIFY(registered->nothingPending());
}

// Commands from a client without an application. Malformed ones get a result_fail, unlike the
// frames above that get no answer.
void TestGroups::serverCommandsFromAStranger_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reply");
    const QString fail = QStringLiteral("result_fail");
    const auto cmd = [](const char* id, const char* value) {
        return RelayClient::commandText(QLatin1String(id), QLatin1String(value));
    };

    QTest::newRow("list_app, none yet") << cmd("1", "list_app") << listText("1", {});
    // A numeric id is not converted to text: the reply carries an empty id, not "1".
    QTest::newRow("id as a number")
        << R"({"type":"cmd","id":1,"value":"list_app"})" << listText("", {});
    QTest::newRow("target not a string is empty")
        << R"({"type":"cmd","id":"2","value":"list_app","target":5,"target_type":null})"
        << listText("2", {});
    // Without a slash the command asks for the sender's own group, which a stranger lacks. With a
    // slash, as in the next two rows, it names a group, and an empty or unknown id gives an empty
    // list instead of a failure.
    QTest::newRow("own members, not a member")
        << cmd("3", "list_app_memebers") << resultText("3", fail, "Please register or join");
    QTest::newRow("members of nothing") << cmd("4", "list_app_memebers/") << listText("4", {});
    QTest::newRow("members of an unknown id, extra parts")
        << cmd("5", "list_app_memebers/RQ_1/x/") << listText("5", {});
    // The number of parts is checked before their content: register_app needs four with the
    // command itself and join_app five, so these rows end as "unknown cmd".
    QTest::newRow("register, 3 parts")
        << cmd("6", "register_app/RQ/M1") << resultText("6", fail, "unknown cmd");
    QTest::newRow("join, 4 parts")
        << cmd("7", "join_app/RQ_1/KZRT/M2") << resultText("7", fail, "unknown cmd");
    QTest::newRow("join, unknown id")
        << cmd("8", "join_app/RQ_1/KZRT/M2/S2") << resultText("8", fail, "invalid join appid");
    // Four slashes give five parts, four of them empty. The count is right, so the refusal is
    // about the id.
    QTest::newRow("join, empty parts")
        << cmd("9", "join_app////") << resultText("9", fail, "invalid join appid");
    // Command names must match exactly; the trailing blank is not trimmed.
    QTest::newRow("list_app and a blank")
        << cmd("10", "list_app ") << resultText("10", fail, "unknown cmd");
    QTest::newRow("no value") << R"({"type":"cmd","id":"11"})"
                              << resultText("11", fail, "unknown cmd");
    QTest::newRow("value not a string") << R"({"type":"cmd","id":"12","value":["list_app"]})"
                                        << resultText("12", fail, "unknown cmd");
    // This value has eight parts but not RQ as its family, while the next row has RQ and only
    // seven parts. Both are answered like any unknown command.
    QTest::newRow("data info, another family")
        << cmd("13", "native_data_info/XYZ/1/2/3/4/5/6") << resultText("13", fail, "unknown cmd");
    QTest::newRow("data info, too few parts")
        << cmd("14", "native_data_info/RQ/16/10/8/250/24") << resultText("14", fail, "unknown cmd");
}

void TestGroups::serverCommandsFromAStranger()
{
    QFETCH(QString, text);
    QFETCH(QString, reply);
    auto client = relay->connect();
    QVERIFY(client);
    client->send(text);
    QCOMPARE(client->next(), reply);
    QVERIFY(relay->logged(text));
    QVERIFY(relay->logged(QStringLiteral("cmd result:=> ") + reply + QStringLiteral("\r\n")));
    QVERIFY(client->nothingPending());
    // No row creates an application, so no changed list may have been reported.
    QVERIFY(relay->appLists.isEmpty());
}

void TestGroups::registerJoinAndList()
{
    auto first = relay->connect();
    auto second = relay->connect();
    auto stranger = relay->connect();
    QVERIFY(first && second && stranger);

    const QString registered = first->command("1", "register_app/RQ/M1/S1");
    const QString appId = valueOfReply(registered);
    QVERIFY2(generatedId.match(appId).hasMatch(), qPrintable(registered));
    QCOMPARE(registered, resultText("1", "result_ok", appId));
    const QString online1 = noticeText("member_online", "RQ|M1|S1");
    // The notice about the first member is logged although nobody else is there to receive it. The
    // member is not told about itself: the next frame it reads below is the notice for KZRT.
    QVERIFY(relay->logged("App " + appId + " => " + online1));
    QVERIFY(relay->logged("App " + appId + " cmd result:=> " + registered + "\r\n"));
    // The list may be reported after the reply has arrived, so this polls instead of comparing
    // once.
    QTRY_COMPARE(relay->appLists.size(), 1);
    QCOMPARE(relay->appLists.last(), QStringList{appId});

    // Registering again answers the same id and changes nothing.
    QCOMPARE(first->command("2", "register_app/KZRT/M9/S9"), resultText("2", "result_ok", appId));

    const QString joinText = "join_app/" + appId + "/KZRT/M2/S2";
    QCOMPARE(second->command("3", joinText), resultText("3", "result_ok", appId));
    QCOMPARE(first->next(), noticeText("member_online", "KZRT|M2|S2"));
    // Repeating the join succeeds without a second record or notice; the nothingPending() checks
    // at the end would catch an extra one.
    QCOMPARE(second->command("4", joinText), resultText("4", "result_ok", appId));

    // Members are listed in the order they came. The first is still RQ|M1|S1, so its repeated
    // registration as KZRT/M9/S9 did not replace the description.
    const QStringList descriptions{"RQ|M1|S1", "KZRT|M2|S2"};
    QCOMPARE(first->command("5", "list_app_memebers"), listText("5", descriptions));
    // List replies are logged without the member's application, even for a member.
    QVERIFY(relay->logged("cmd result:=> " + listText("5", descriptions) + "\r\n"));
    QCOMPARE(second->command("6", "list_app_memebers"), listText("6", descriptions));
    QCOMPARE(stranger->command("7", "list_app_memebers/" + appId), listText("7", descriptions));
    QCOMPARE(stranger->command("8", "list_app"), listText("8", {appId}));

    QVERIFY(first->nothingPending());
    QVERIFY(second->nothingPending());
    QCOMPARE(relay->appLists.size(), 2); // one per member record, none for the repeats
}

void TestGroups::joinRefusals()
{
    QString rqId, devId;
    auto rq = member("register_app/RQ/M1/S1", &rqId);
    auto dev = member("register_app/DEV/M2/S2", &devId);
    QVERIFY(rq && dev);
    // The prefixes RQ and DEV keep the ids apart even when both registrations fall into the same
    // second.
    QVERIFY(rqId != devId);

    const QString refused = resultText("1", "result_fail", "invalid join, old appid is: " + rqId);
    // A client stays bound to its first application. The refusal names that one, and the checks
    // below show that the target group gained no member and heard nothing.
    QCOMPARE(rq->command("1", "join_app/" + devId + "/RQ/M1/S1"), refused);
    QVERIFY(relay->logged("App " + rqId + " cmd result:=> " + refused + "\r\n"));
    QCOMPARE(rq->command("2", "list_app_memebers/" + devId), listText("2", {"DEV|M2|S2"}));
    QVERIFY(dev->nothingPending());
}

// A connection that gives the digits of an existing id as its last field is bound to that
// application without becoming a member of it.
void TestGroups::registrationKeyReattaches()
{
    QString appId, otherId;
    auto owner = member("register_app/RQ/M1/S1", &appId);
    auto other = member("register_app/DEV/M2/S2", &otherId);
    QVERIFY(owner && other);
    // Cuts off the three characters "RQ_" and keeps the 14 digits. Together with the first field
    // RQ they make up appId again.
    const QString stamp = appId.mid(3);
    const int lists = relay->appLists.size();

    auto again = relay->connect();
    QVERIFY(again);
    QCOMPARE(again->command("1", "register_app/RQ/M/" + stamp),
             resultText("1", "result_ok", appId));
    // Bound, but not a member: the command for its own group is still refused, also after the
    // joins below.
    QCOMPARE(again->command("2", "list_app_memebers"),
             resultText("2", "result_fail", "Please register or join"));
    QCOMPARE(again->command("3", "join_app/" + appId + "/RQ/X/" + stamp),
             resultText("3", "result_ok", appId));
    // The binding counts even without membership, so moving to another application is refused as
    // it is for a real member.
    QCOMPARE(again->command("4", "join_app/" + otherId + "/RQ/X/" + stamp),
             resultText("4", "result_fail", "invalid join, old appid is: " + appId));
    QCOMPARE(again->command("5", "list_app_memebers"),
             resultText("5", "result_fail", "Please register or join"));
    QVERIFY(owner->nothingPending()); // no member_online for a re-attachment
    QCOMPARE(owner->command("6", "list_app_memebers"), listText("6", {"RQ|M1|S1"}));
    QCOMPARE(relay->appLists.size(), lists);
}

// Ids carry the time only to the second, so two registrations with the same prefix can get the
// same id. The second then acts like a join: the first client is told and both appear in one
// group.
void TestGroups::sameSecondRegistrationsShareAGroup()
{
    // The two registrations may straddle a second; then they must differ only by the clock.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto first = relay->connect();
        auto second = relay->connect();
        QVERIFY(first && second);
        // Both commands are sent before either reply is read, to keep them as close together as
        // possible.
        first->send(RelayClient::commandText("1", "register_app/SAME/M1/S1"));
        second->send(RelayClient::commandText("2", "register_app/SAME/M2/S2"));
        const QString firstId = valueOfReply(first->next());
        const QString secondId = valueOfReply(second->next());
        if (firstId != secondId) {
            // With the same prefix and a fixed number of digits, comparing the ids as text
            // compares their times.
            QVERIFY2(firstId.left(5) == "SAME_" && secondId > firstId,
                     qPrintable(firstId + " " + secondId));
            continue;
        }
        QCOMPARE(first->next(), noticeText("member_online", "SAME|M2|S2"));
        QCOMPARE(second->command("3", "list_app_memebers"),
                 listText("3", {"SAME|M1|S1", "SAME|M2|S2"}));
        // Counts the id within the reply text: the shared group must be listed once, not once per
        // registration.
        QCOMPARE(first->command("4", "list_app").count(firstId), 1);
        return;
    }
    QFAIL("no two registrations fell into the same second");
}

void TestGroups::typedMessagesGoToOneMemberUnanswered()
{
    QString appId;
    auto first = member("register_app/RQ/M1/S1", &appId);
    auto second = member("join_app/" + appId + "/KZRT/M2/S2", nullptr);
    auto third = member("join_app/" + appId + "/KZRT/M3/S3", nullptr);
    auto stranger = relay->connect();
    QVERIFY(first && second && third && stranger);
    // Each member hears of those who joined after it, so the first has two notices to read, the
    // second one and the third none.
    QCOMPARE(first->next(), noticeText("member_online", "KZRT|M2|S2"));
    QCOMPARE(first->next(), noticeText("member_online", "KZRT|M3|S3"));
    QCOMPARE(second->next(), noticeText("member_online", "KZRT|M3|S3"));

    // The blank inside [1, 2] shows that the text is passed on as received; parsing and writing it
    // again could lose it.
    const QString toThird = R"({"type":"ping","target":"S3","target_type":"KZRT","x":[1, 2]})";
    first->send(toThird);
    QCOMPARE(third->next(), toThird);
    QVERIFY(relay->logged("App " + appId + " => " + toThird));

    // Without a target the type alone selects the receiver. The sender is KZRT too, so this also
    // checks that its own message does not come back to it.
    const QString anyKzrt = R"({"type":"ping","target_type":"KZRT"})";
    third->send(anyKzrt);
    QCOMPARE(second->next(), anyKzrt);

    // A message that matches no member is logged just like a delivered one, and the sender is not
    // told.
    const QString nobody = R"({"type":"ping","target":"S9","target_type":"KZRT"})";
    first->send(nobody);
    QVERIFY(relay->logged("App " + appId + " => " + nobody));

    const QString fromStranger = R"({"type":"ping","target":"S2","target_type":"KZRT"})";
    stranger->send(fromStranger);
    QVERIFY(relay->logged("Invalid client broadcast: " + fromStranger));

    // Shows that each message reached one member at most and that no sender got a reply. The raw
    // pointers only borrow the clients.
    for (RelayClient* client : {first.get(), second.get(), third.get(), stranger.get()})
        QVERIFY(client->nothingPending());
}

void TestGroups::leavingMembersAreAnnounced()
{
    QString appId;
    auto first = member("register_app/RQ/M1/S1", &appId);
    auto second = member("join_app/" + appId + "/KZRT/M2/S2", nullptr);
    auto third = member("join_app/" + appId + "/KZRT/M3/S3", nullptr);
    QVERIFY(first && second && third);
    // Clears the member_online notices, two for the first and one for the second, so that the next
    // frame read is the offline notice.
    first->next();
    first->next();
    second->next();
    const int lists = relay->appLists.size();

    QVERIFY(second->close());
    const QString offline = noticeText("member_offline", "KZRT|M2|S2");
    QCOMPARE(first->next(), offline);
    QCOMPARE(third->next(), offline);
    QVERIFY(relay->logged("App " + appId + " => " + offline));
    QVERIFY(relay->logged(" socket disconnect: \r\n"));

    // The member that registered the application has no special role: the group goes on without
    // it, and the id is still listed once everyone has left.
    QVERIFY(first->close());
    QCOMPARE(third->next(), noticeText("member_offline", "RQ|M1|S1"));
    QVERIFY(third->close());
    QVERIFY(relay->strays.isEmpty()); // nothing was sent to a client that had gone

    auto stranger = relay->connect();
    QVERIFY(stranger);
    QCOMPARE(stranger->command("1", "list_app"), listText("1", {appId}));
    QCOMPARE(stranger->command("2", "list_app_memebers/" + appId), listText("2", {}));
    QCOMPARE(relay->appLists.size(), lists); // leaving does not rebuild the window's list
}

void TestGroups::appsOutliveTheirMembers()
{
    QString appId;
    auto first = member("register_app/RQ/M1/S1", &appId);
    auto second = member("join_app/" + appId + "/KZRT/M2/S2", nullptr);
    QVERIFY(first && second);
    first->next();

    // The last connected client leaves first; the first still hears it leave.
    relay->disconnectAll();
    QCOMPARE(first->next(), noticeText("member_offline", "KZRT|M2|S2"));
    // The second client was already gone when the first left, so neither may hold another frame.
    QCOMPARE(first->unread(), 0);
    QCOMPARE(second->unread(), 0);
    QVERIFY(relay->strays.isEmpty());

    auto later = relay->connect();
    QVERIFY(later);
    QCOMPARE(later->command("1", "list_app"), listText("1", {appId}));
    QCOMPARE(later->command("2", "list_app_memebers/" + appId), listText("2", {}));
    // An application without members keeps its id and can be joined again.
    QCOMPARE(later->command("3", "join_app/" + appId + "/KZRT/M4/S4"),
             resultText("3", "result_ok", appId));
    QCOMPARE(later->command("4", "list_app_memebers"), listText("4", {"KZRT|M4|S4"}));
}

void TestGroups::hugeIdComesBackWhole()
{
    auto client = relay->connect();
    QVERIFY(client);
    // 1 << 20 is 1,048,576 characters. The id is echoed by both kinds of reply, so a length limit
    // in either would show.
    const QString id(1 << 20, QLatin1Char('7'));
    QCOMPARE(client->command(id, "list_app"), listText(id, {}));
    QCOMPARE(client->command(id, "nothing"), resultText(id, "result_fail", "unknown cmd"));
}

// With a bound of 1 the registering client already fills the group and the loop of joins does not
// run.
void TestGroups::membersPerGroupAreBounded_data()
{
    QTest::addColumn<int>("bound");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("7") << 7;
}

void TestGroups::membersPerGroupAreBounded()
{
    QFETCH(int, bound);
    RelayLimits limits;
    limits.maxMembersPerGroup = bound;
    relay->core.setLimits(limits);

    QString appId;
    std::vector<std::unique_ptr<RelayClient>> members;
    members.push_back(member("register_app/DEV/M0/S0", &appId));
    QVERIFY(members.back());
    // The registration counts as member 0, so the loop adds bound - 1 more. %2 occurs twice and
    // one arg() fills both, giving M1/S1 for i = 1.
    for (int i = 1; i < bound; ++i) {
        members.push_back(member(QStringLiteral("join_app/%1/DEV/M%2/S%2").arg(appId).arg(i)));
        QVERIFY(members.back());
    }
    // Marks everything received so far as read. The number of notices differs per member: with a
    // bound of 7 the first has six and the last none.
    for (const auto& present : members)
        present->taken = present->received.size();

    auto extra = relay->connect();
    const QString join = "join_app/" + appId + "/DEV/MX/SX";
    QCOMPARE(extra->command("x", join), resultText("x", "result_fail", "too many members"));
    for (const auto& present : members)
        QVERIFY(present->nothingPending()); // no member_online for a refused join
    // The refused join must not leave the client half attached.
    QCOMPARE(extra->command("l", "list_app_memebers"),
             resultText("l", "result_fail", "Please register or join"));

    // A member that leaves makes room.
    QVERIFY(members.back()->close());
    // The same connection may retry after a refusal, and the bound counts present members, not all
    // that ever joined.
    QCOMPARE(extra->command("y", join), resultText("y", "result_ok", appId));
}

void TestGroups::oldestMemberlessAppMakesRoom_data()
{
    QTest::addColumn<int>("bound");
    QTest::newRow("2") << 2;
    QTest::newRow("3") << 3;
    QTest::newRow("10") << 10;
}

// Entries outlive their members; past the bound the oldest entry without members goes, so
// that a stream of registrations never locks later ones out.
void TestGroups::oldestMemberlessAppMakesRoom()
{
    QFETCH(int, bound);
    RelayLimits limits;
    limits.maxApps = bound;
    relay->core.setLimits(limits);

    QString kept; // the oldest entry, which keeps a member
    auto stays = member("register_app/KEPT/M/S", &kept);
    QVERIFY(stays);
    QStringList ids{kept};
    // KEPT takes one place, so the loop fills the table exactly to the bound. The returned client
    // is a temporary destroyed at the end of the statement, which leaves each T application
    // without members.
    for (int i = 1; i < bound; ++i) {
        QString appId;
        QVERIFY(member(QStringLiteral("register_app/T%1/M/S").arg(i), &appId)); // leaves at once
        ids.append(appId);
    }
    auto newcomer = relay->connect();
    QCOMPARE(newcomer->command("l", "list_app"), listText("l", ids));

    const QString reply = newcomer->command("r", "register_app/NEW/M/S");
    QVERIFY2(reply.contains(QLatin1String("\"result_ok\"")), qPrintable(reply));
    // The oldest entry, at index 0, is passed over because it has a member. With a bound of 3 the
    // list goes from KEPT, T1, T2 to KEPT, T2, NEW.
    const QString evicted = ids.at(1);
    QVERIFY(relay->logged("App " + evicted
                          + " removed: the oldest application without members"));
    ids.removeAt(1);
    ids.append(valueOfReply(reply));
    QCOMPARE(relay->appLists.last(), ids);
    QCOMPARE(newcomer->command("m", "list_app"), listText("m", ids));

    // Eviction removes the id for good: joining it fails like any unknown id.
    auto late = relay->connect();
    QCOMPARE(late->command("j", "join_app/" + evicted + "/DEV/M/S"),
             resultText("j", "result_fail", "invalid join appid"));
}

// Eviction never takes an application that has members, so when all have some the newcomer is
// refused instead.
void TestGroups::appsAllWithMembersRefuseANewOne()
{
    RelayLimits limits;
    limits.maxApps = 2;
    relay->core.setLimits(limits);
    QString first, second;
    auto one = member("register_app/T1/M/S", &first);
    auto two = member("register_app/T2/M/S", &second);
    QVERIFY(one && two);

    auto third = relay->connect();
    QCOMPARE(third->command("r", "register_app/T3/M/S"),
             resultText("r", "result_fail", "too many applications"));
    QCOMPARE(third->command("l", "list_app"), listText("l", {first, second}));
    QCOMPARE(relay->appLists.size(), 2); // no list change for a refusal

    // Leaving does not remove T1, it only makes it evictable; the registration of T3 then takes
    // its place and the list becomes T2, T3.
    QVERIFY(one->close());
    QString newest;
    QVERIFY(relay->member("register_app/T3/M/S", &newest));
    QCOMPARE(relay->appLists.last(), QStringList({second, newest}));
}

// The device members made here let their bridges' push threads go; none may still be closing its
// outlets inside liblsl when the process ends.
void TestGroups::cleanupTestCase()
{
    // Waits once for all tests together, after cleanup() has reset the last relay.
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

// Provides a QCoreApplication without a GUI. The moc output is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGroups)
#include "tst_groups.moc"
