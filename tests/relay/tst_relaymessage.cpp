#include "relay/relaymessage.h"

#include <QtTest>

class TestRelayMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsKeys_data();
    void readsKeys();
    void rejectsWhatIsNoObjectOrArray_data();
    void rejectsWhatIsNoObjectOrArray();
    void readsTimeout_data();
    void readsTimeout();
    void buildsReplies_data();
    void buildsReplies();
    void buildsNotices();
};

void TestRelayMessage::readsKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("targetType");

    QTest::newRow("all keys")
        << R"({"type":"cmd","id":"7","target":"S1","value":"v","target_type":"RQ"})"
        << "cmd" << "7" << "S1" << "v" << "RQ";
    QTest::newRow("other keys ignored")
        << R"({"type":"ping","extra":{"id":"x"},"ID":"no"})" << "ping" << "" << "" << "" << "";
    QTest::newRow("id as number reads empty") << R"({"type":"cmd","id":7})" << "cmd" << ""
                                              << "" << "" << "";
    QTest::newRow("non-strings read empty")
        << R"({"type":true,"id":null,"target":[1],"value":{"a":"b"},"target_type":1.5})"
        << "" << "" << "" << "" << "";
    QTest::newRow("escapes decoded")
        << R"({"type":"a\"b","id":"\u00e9\n","value":"\\"})" << "a\"b" << "é\n" << "" << "\\"
        << "";
    QTest::newRow("array reads as no keys") << R"([{"type":"cmd","id":"1"}])" << "" << "" << ""
                                            << "" << "";
    QTest::newRow("empty object") << "{}" << "" << "" << "" << "" << "";
    QTest::newRow("white space around") << " \n\t{\"type\":\"x\"} \r\n" << "x" << "" << "" << ""
                                        << "";
    QTest::newRow("duplicate key takes the last") << R"({"id":"1","id":"2"})" << "" << "2" << ""
                                                  << "" << "";
    QTest::newRow("deep but allowed nesting")
        << QString(500, '[') + QString(500, ']') << "" << "" << "" << "" << "";
}

void TestRelayMessage::readsKeys()
{
    QFETCH(QString, text);
    const std::optional<RelayMessage> message = readRelayMessage(text);
    QVERIFY(message);
    QTEST(message->type, "type");
    QTEST(message->id, "id");
    QTEST(message->target, "target");
    QTEST(message->value, "value");
    QTEST(message->targetType, "targetType");
}

void TestRelayMessage::rejectsWhatIsNoObjectOrArray_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("not JSON") << "hello";
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("number") << "42";
    QTest::newRow("string") << "\"cmd\"";
    QTest::newRow("true") << "true";
    QTest::newRow("null") << "null";
    QTest::newRow("trailing garbage") << R"({"type":"cmd"} x)";
    QTest::newRow("two objects") << "{}{}";
    QTest::newRow("unclosed") << R"({"type":"cmd")";
    QTest::newRow("too deep") << QString(5000, '[') + QString(5000, ']');
}

void TestRelayMessage::rejectsWhatIsNoObjectOrArray()
{
    QFETCH(QString, text);
    QVERIFY(!readRelayMessage(text));
}

void TestRelayMessage::readsTimeout_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("timeout");
    QTest::newRow("absent") << "{}" << 5000;
    QTest::newRow("integer") << R"({"timeout":3000})" << 3000;
    QTest::newRow("zero") << R"({"timeout":0})" << 0;
    QTest::newRow("negative") << R"({"timeout":-1})" << -1;
    QTest::newRow("large, clamped later") << R"({"timeout":70000})" << 70000;
    QTest::newRow("integral written as fraction") << R"({"timeout":3.0})" << 3;
    QTest::newRow("exponent") << R"({"timeout":1e3})" << 1000;
    QTest::newRow("int32 max") << R"({"timeout":2147483647})" << 2147483647;
    QTest::newRow("int32 min") << R"({"timeout":-2147483648})" << int(-2147483647 - 1);
    QTest::newRow("above int32") << R"({"timeout":2147483648})" << 0;
    QTest::newRow("below int32") << R"({"timeout":-2147483649})" << 0;
    QTest::newRow("huge") << R"({"timeout":1e300})" << 0;
    QTest::newRow("fraction") << R"({"timeout":2.5})" << 0;
    QTest::newRow("string") << R"({"timeout":"3000"})" << 0;
    QTest::newRow("bool") << R"({"timeout":true})" << 0;
    QTest::newRow("null") << R"({"timeout":null})" << 0;
    QTest::newRow("array") << R"({"timeout":[3000]})" << 0;
    QTest::newRow("array document") << R"([{"timeout":3000}])" << 5000;
}

void TestRelayMessage::readsTimeout()
{
    QFETCH(QString, text);
    const std::optional<RelayMessage> message = readRelayMessage(text);
    QVERIFY(message);
    QTEST(message->timeout, "timeout");
}

void TestRelayMessage::buildsReplies_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ok") << "7" << true << "RQ_20261214170509"
                        << "{\n    \"id\": \"7\",\n    \"type\": \"result_ok\",\n"
                           "    \"value\": \"RQ_20261214170509\"\n}\n";
    QTest::newRow("fail, empty id") << "" << false << "unknown cmd"
                                    << "{\n    \"id\": \"\",\n    \"type\": \"result_fail\",\n"
                                       "    \"value\": \"unknown cmd\"\n}\n";
    QTest::newRow("quoted frame escaped")
        << "c\"1" << false << "duplicated cmd id => {\"id\":\"c1\",\n\t\\\x01/é"
        << "{\n    \"id\": \"c\\\"1\",\n    \"type\": \"result_fail\",\n"
           "    \"value\": \"duplicated cmd id => {\\\"id\\\":\\\"c1\\\",\\n\\t\\\\\\u0001/é\"\n"
           "}\n";
}

void TestRelayMessage::buildsReplies()
{
    QFETCH(QString, id);
    QFETCH(bool, ok);
    QFETCH(QString, value);
    QTEST(makeResultText(id, ok, value), "expected");
}

void TestRelayMessage::buildsNotices()
{
    QCOMPARE(makeTypeValueText(QStringLiteral("member_online"), QStringLiteral("KZRT|M2|S2")),
             QStringLiteral("{\n    \"type\": \"member_online\",\n"
                            "    \"value\": \"KZRT|M2|S2\"\n}\n"));
    QCOMPARE(makeResultListText(QStringLiteral("3"), true, {}),
             QStringLiteral("{\n    \"id\": \"3\",\n    \"type\": \"result_ok\",\n"
                            "    \"value\": [\n    ]\n}\n"));
    QCOMPARE(makeResultListText(QStringLiteral("3"), true,
                                {QStringLiteral("RQ|M1|S1"), QStringLiteral("")}),
             QStringLiteral("{\n    \"id\": \"3\",\n    \"type\": \"result_ok\",\n"
                            "    \"value\": [\n        \"RQ|M1|S1\",\n        \"\"\n    ]\n}\n"));
}

QTEST_APPLESS_MAIN(TestRelayMessage)
#include "tst_relaymessage.moc"
