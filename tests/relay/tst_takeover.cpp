#include "lsl/pushthreads.h"
#include "relay/takeover.h"
#include "relayharness.h"

// A device that comes back on a new connection takes over its old member: the rule as a table,
// then what the relay core does with it.
class TestTakeover : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanupTestCase();
    void rule_data();
    void rule();
    void rejoinTakesOverTheOldConnection_data();
    void rejoinTakesOverTheOldConnection();
    void otherMembersAreNotTakenOver();
    void takeoverAdmitsIntoAFullGroup();
};

namespace {

MemberRecord record(ClientId client, const QString& deviceType, const QString& serial)
{
    MemberRecord member;
    member.client = client;
    member.appId = QStringLiteral("RQ_20261216100000");
    member.deviceType = deviceType;
    member.model = QStringLiteral("M");
    member.serial = serial;
    return member;
}

} // namespace

void TestTakeover::rule_data()
{
    // The group is always: client 1 RQ/S1, client 2 KZRT/S1, client 3 RQ/S2, client 4 APP/"".
    QTest::addColumn<quint64>("newcomer");
    QTest::addColumn<QString>("deviceType");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<quint64>("taken"); // 0: none

    QTest::newRow("same type and serial") << quint64(9) << "RQ" << "S1" << quint64(1);
    QTest::newRow("same serial, other type") << quint64(9) << "EEG" << "S1" << quint64(0);
    QTest::newRow("same type, other serial") << quint64(9) << "RQ" << "S3" << quint64(0);
    QTest::newRow("KZRT of the same serial") << quint64(9) << "KZRT" << "S1" << quint64(2);
    QTest::newRow("serial differs in case") << quint64(9) << "RQ" << "s1" << quint64(0);
    QTest::newRow("type differs in case") << quint64(9) << "rq" << "S1" << quint64(0);
    QTest::newRow("empty serial names no device") << quint64(9) << "APP" << "" << quint64(0);
    QTest::newRow("its own connection") << quint64(1) << "RQ" << "S1" << quint64(0);
}

void TestTakeover::rule()
{
    QFETCH(quint64, newcomer);
    QFETCH(QString, deviceType);
    QFETCH(QString, serial);
    QFETCH(quint64, taken);
    MemberRecord a = record(1, "RQ", "S1");
    MemberRecord b = record(2, "KZRT", "S1");
    MemberRecord c = record(3, "RQ", "S2");
    MemberRecord d = record(4, "APP", "");
    const QVector<MemberRecord*> members{&a, &b, &c, &d};
    const MemberRecord* found = takenOverMember(members, newcomer, deviceType, serial);
    QCOMPARE(found ? found->client : ClientId(0), ClientId(taken));
}

void TestTakeover::rejoinTakesOverTheOldConnection_data()
{
    QTest::addColumn<QString>("deviceType"); // a family with a data controller, or none
    QTest::newRow("RQ device") << "RQ";
    QTest::newRow("KZRT device") << "KZRT";
    QTest::newRow("no data controller") << "PHONE";
}

void TestTakeover::rejoinTakesOverTheOldConnection()
{
    QFETCH(QString, deviceType);
    RelayHarness relay;
    QString appId;
    auto controller = relay.member("register_app/CTRL/MC/SC", &appId);
    QVERIFY(controller);
    const QString join = "join_app/" + appId + "/" + deviceType + "/MD/SD";
    auto old = relay.member(join);
    QVERIFY(old);
    const QString description = deviceType + "|MD|SD";
    QCOMPARE(controller->next(), noticeText("member_online", description));

    auto fresh = relay.connect();
    QCOMPARE(fresh->command("j", join), resultText("j", "result_ok", appId));
    // The old connection is closed by the hub with the takeover code, and its member left.
    QVERIFY(!old->connected);
    QCOMPARE(old->closeCode, quint16(4001));
    QCOMPARE(old->closeReason, QStringLiteral("taken over"));
    QVERIFY(relay.logged("App " + appId + " member " + description
                         + " taken over by a new connection"));
    // The group hears the old one go, then the new one come.
    QCOMPARE(controller->next(), noticeText("member_offline", description));
    QCOMPARE(controller->next(), noticeText("member_online", description));
    QVERIFY(controller->nothingPending());
    QCOMPARE(controller->command("l", "list_app_memebers"),
             listText("l", {"CTRL|MC|SC", description}));
    QVERIFY(fresh->nothingPending()); // no notice about its own predecessor
    // Messages for the device now reach the new connection only.
    const QString toDevice =
        QStringLiteral(R"({"type":"hello","target":"SD","target_type":"%1"})").arg(deviceType);
    controller->send(toDevice);
    QCOMPARE(fresh->next(), toDevice);
    QVERIFY(relay.strays.isEmpty());
    // Its own rejoin takes nothing over.
    QCOMPARE(fresh->command("k", join), resultText("k", "result_ok", appId));
    QVERIFY(fresh->connected);
    QVERIFY(controller->nothingPending());
}

void TestTakeover::otherMembersAreNotTakenOver()
{
    RelayHarness relay;
    QString appId;
    auto first = relay.member("register_app/RQ/M1/S1", &appId);
    auto other = relay.member("join_app/" + appId + "/KZRT/M1/S1");
    auto noSerial = relay.member("join_app/" + appId + "/APP/M/");
    QVERIFY(first && other && noSerial);
    auto secondNoSerial = relay.member("join_app/" + appId + "/APP/M/");
    QVERIFY(secondNoSerial);
    // Another group with the same device: untouched.
    QString otherApp;
    auto elsewhere = relay.member("register_app/DEV/M9/S9", &otherApp);
    QVERIFY(elsewhere);
    auto sameDeviceElsewhere = relay.member("join_app/" + otherApp + "/RQ/M1/S1");
    QVERIFY(sameDeviceElsewhere);
    for (RelayClient* client : {first.get(), other.get(), noSerial.get(), secondNoSerial.get(),
                                elsewhere.get(), sameDeviceElsewhere.get()})
        QVERIFY(client->connected);
    // The first member heard every newcomer come and nobody leave.
    QCOMPARE(first->received.mid(first->taken),
             QStringList({noticeText("member_online", "KZRT|M1|S1"),
                          noticeText("member_online", "APP|M|"),
                          noticeText("member_online", "APP|M|")}));
    first->taken = first->received.size();
    QCOMPARE(first->command("l", "list_app_memebers"),
             listText("l", {"RQ|M1|S1", "KZRT|M1|S1", "APP|M|", "APP|M|"}));
}

// A takeover does not grow the group, so a full group still takes the device back.
void TestTakeover::takeoverAdmitsIntoAFullGroup()
{
    RelayHarness relay;
    RelayLimits limits;
    limits.maxMembersPerGroup = 2;
    relay.core.setLimits(limits);
    QString appId;
    auto controller = relay.member("register_app/CTRL/MC/SC", &appId);
    auto old = relay.member("join_app/" + appId + "/RQ/MD/SD");
    QVERIFY(controller && old);
    auto fresh = relay.connect();
    QCOMPARE(fresh->command("j", "join_app/" + appId + "/RQ/MD/SD"),
             resultText("j", "result_ok", appId));
    QVERIFY(!old->connected);
    auto another = relay.connect();
    QCOMPARE(another->command("x", "join_app/" + appId + "/RQ/MX/SX"),
             resultText("x", "result_fail", "too many members"));
}

void TestTakeover::cleanupTestCase()
{
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

QTEST_GUILESS_MAIN(TestTakeover)
#include "tst_takeover.moc"
