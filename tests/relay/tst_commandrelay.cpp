#include "lsl/pushthreads.h"
#include "relayharness.h"

// The command relay inside the relay core, fed with whole frames: which frames reach it, the
// wire form of its replies, members that leave, and thousands of pending commands. What the
// relay decides for each step is the script table of tst_commandrelayaccess.
class TestCommandRelay : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanupTestCase();

    void init();
    void cleanup();
    void framesTravelUnchangedAndRefusalsQuoteThem();
    void senderLeavingEndsItsCommands();
    void strangersAreRefused_data();
    void strangersAreRefused();
    void resultAcrossGroupsIsRefused();
    void thousandsOfPendingCommands();

private:
    // A group G: a registered RQ member A (serial SA), a KZRT member B (serial SB) and, with
    // a third, a KZRT member C (serial SC); the notices of their arrival are taken.
    bool makeGroup(bool withThird = false);
    // A sends command id to B, which receives it.
    bool sendToB(const QString& id);

    std::unique_ptr<RelayHarness> relay;
    std::unique_ptr<RelayClient> a, b, c;
    QString group;
};

namespace {

QString command(const QString& id, const QString& target, const QString& targetType,
                const QString& extra = QString())
{
    return QStringLiteral(R"({"type":"cmd","id":"%1","target":"%2","target_type":"%3"%4})")
        .arg(id, target, targetType, extra);
}

QString result(const QString& type, const QString& id)
{
    return QStringLiteral(R"({"type":"%1","id":"%2","value":"done"})").arg(type, id);
}

// A received frame quoted inside a reply's "value".
QString quoted(QString text)
{
    return text.replace(QLatin1String("\\"), QLatin1String("\\\\"))
        .replace(QLatin1String("\""), QLatin1String("\\\""));
}

QString failText(const QString& id, const QString& value)
{
    return resultText(id, QStringLiteral("result_fail"), value);
}

} // namespace

void TestCommandRelay::init()
{
    relay = std::make_unique<RelayHarness>();
}

void TestCommandRelay::cleanup()
{
    a.reset();
    b.reset();
    c.reset();
    relay.reset();
}

bool TestCommandRelay::makeGroup(bool withThird)
{
    a = relay->member("register_app/RQ/MA/SA", &group);
    b = relay->member("join_app/" + group + "/KZRT/MB/SB");
    if (!a || !b || a->next() != noticeText("member_online", "KZRT|MB|SB"))
        return false;
    if (!withThird)
        return true;
    c = relay->member("join_app/" + group + "/KZRT/MC/SC");
    const QString online = noticeText("member_online", "KZRT|MC|SC");
    return c && a->next() == online && b->next() == online;
}

bool TestCommandRelay::sendToB(const QString& id)
{
    const QString text = command(id, "SB", "KZRT");
    a->send(text);
    return b->next() == text;
}

void TestCommandRelay::framesTravelUnchangedAndRefusalsQuoteThem()
{
    QVERIFY(makeGroup());
    const QString c1 = command("c1", "SB", "KZRT", R"(,"timeout":3000,"value":"beep")");
    a->send(c1);
    QCOMPARE(b->next(), c1);
    const QString again = command("c1", "SA", "");
    b->send(again);
    const QString refusal = failText("c1", "duplicated cmd id => " + quoted(again));
    QCOMPARE(b->next(), refusal);
    QVERIFY(relay->logged("App " + group + " duplicated cmd id => " + again));
    QVERIFY(relay->logged("App " + group + " cmd result:=> " + refusal + "\r\n"));
    const QString ok = result("result_ok", "c1");
    b->send(ok);
    QCOMPARE(a->next(), ok);
    QVERIFY(relay->logged("App " + group + " => " + ok));

    QVERIFY(a->nothingPending());
    QVERIFY(b->nothingPending());
    for (const QString& line : std::as_const(relay->log))
        QVERIFY2(!line.contains(c1), qPrintable(line)); // forwarding writes no log line
}

void TestCommandRelay::senderLeavingEndsItsCommands()
{
    QVERIFY(makeGroup(true));

    QVERIFY(sendToB("c1"));
    QVERIFY(a->close());
    QCOMPARE(b->next(), noticeText("member_offline", "RQ|MA|SA"));
    QCOMPARE(c->next(), noticeText("member_offline", "RQ|MA|SA"));

    const QString late = result("result_ok", "c1");
    b->send(late);
    QCOMPARE(b->next(), failText("c1", "Invalid cmd id => " + quoted(late)));
    const QString reuse = command("c1", "SB", "");
    c->send(reuse);
    QCOMPARE(b->next(), reuse);
}

void TestCommandRelay::strangersAreRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("id");
    QTest::newRow("command") << command("c1", "SB", "KZRT") << "c1";
    QTest::newRow("command, target only") << command("c2", "SB", "") << "c2";
    QTest::newRow("result_ok") << result("result_ok", "c1") << "c1";
    QTest::newRow("result_fail, id a number") << R"({"type":"result_fail","id":3})" << "";
}

void TestCommandRelay::strangersAreRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, id);
    QVERIFY(makeGroup());
    auto stranger = relay->connect();
    QVERIFY(stranger);
    stranger->send(text);
    const QString reply = failText(id, "Please register or join");
    QCOMPARE(stranger->next(), reply);
    QVERIFY(relay->logged("Please register or join => " + text));
    QVERIFY(relay->logged("cmd result:=> " + reply + "\r\n"));
    QVERIFY(a->nothingPending());
    QVERIFY(b->nothingPending());
}

// The command key is plain text, so a device type that spells another group's id followed by
// "|" gives a group whose keys can equal that group's. A result built that way is refused and
// the command stays pending for its own group.
void TestCommandRelay::resultAcrossGroupsIsRefused()
{
    QVERIFY(makeGroup());
    QString crafted;
    c = relay->member("register_app/" + group + "|X/MC/SC", &crafted);
    QVERIFY(c);
    QVERIFY(crafted.startsWith(group + "|X_"));
    const QString stamp = crafted.mid(group.size() + 3);

    QVERIFY(sendToB("X_" + stamp + "|c1"));

    const QString intruder = result("result_ok", "c1");
    c->send(intruder);
    QCOMPARE(c->next(), failText("c1", "Invalid responser => " + quoted(intruder)));
    QVERIFY(relay->logged("App " + crafted + " Invalid responser => " + intruder));
    QVERIFY(a->nothingPending());

    const QString genuine = result("result_ok", "X_" + stamp + "|c1");
    b->send(genuine);
    QCOMPARE(a->next(), genuine);
}

void TestCommandRelay::thousandsOfPendingCommands()
{
    constexpr int count = 5000;
    RelayLimits limits;
    limits.maxPendingPerSender = count;
    relay->core.setLimits(limits);
    QVERIFY(makeGroup());
    for (int i = 0; i < count; ++i)
        a->send(command(QString::number(i), "SB", "KZRT"));
    QCOMPARE(b->unread(), count);
    QCOMPARE(b->received.last(), command(QString::number(count - 1), "SB", "KZRT"));
    b->taken += count;

    // Half are answered; the other half are still pending and refuse their ids.
    for (int i = 0; i < count / 2; ++i)
        b->send(result("result_ok", QString::number(i)));
    QCOMPARE(a->unread(), count / 2);
    QCOMPARE(a->received.last(), result("result_ok", QString::number(count / 2 - 1)));
    a->taken += count / 2;
    const QString again = command(QString::number(count - 1), "SB", "KZRT");
    a->send(again);
    QCOMPARE(a->next(), failText(QString::number(count - 1),
                                 "duplicated cmd id => " + quoted(again)));

    // When the sender leaves, every command it still had pending ends with it.
    QVERIFY(a->close());
    QCOMPARE(b->next(), noticeText("member_offline", "RQ|MA|SA"));
    for (int i = count / 2; i < count; ++i)
        b->send(result("result_ok", QString::number(i)));
    QCOMPARE(b->unread(), count / 2);
    const QString last = result("result_ok", QString::number(count - 1));
    QCOMPARE(b->received.last(), failText(QString::number(count - 1),
                                          "Invalid cmd id => " + quoted(last)));
}

// The device members made here let their bridges' push threads go; none may still be closing its
// outlets inside liblsl when the process ends.
void TestCommandRelay::cleanupTestCase()
{
    QVERIFY(PushThreads::waitForAll(std::chrono::seconds(30)));
}

QTEST_GUILESS_MAIN(TestCommandRelay)
#include "tst_commandrelay.moc"
