/*
 * Checks how relay frames are read and what the hub's own frames look like as text.
 * readRelayMessage is tested against fixed expectations, while readPlainRelayMessage, which may
 * decline a text, is measured against readParsedRelayMessage as the reference. One table fixes
 * which texts the plain reading has to take and which it has to leave, and a seeded random test
 * searches for texts on which the two readings differ. The data functions fill columns that the
 * tests fetch by name, so column names and types have to match on both sides.
 */
#include "relay/relaymessage.h"

#include <QRandomGenerator>
#include <QtTest>

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is no test of its own: it runs before its namesake and fills the table, and the namesake then
// runs once per row.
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
    void plainReadingAgreesWithTheParser_data();
    void plainReadingAgreesWithTheParser();
    void plainReadingAgreesOnGeneratedTexts();
};

namespace {

// Empty when both readings agree, else what differs.
QString disagreement(const QString& text)
{
    const std::optional<RelayMessage> plain = readPlainRelayMessage(text);
    // An empty result means the plain reading declined, which it may do for any text, so this
    // counts as agreement. A caller that cares whether it answered has to ask separately.
    if (!plain)
        return QString();
    const std::optional<RelayMessage> parsed = readParsedRelayMessage(text);
    // The plain reading has answered by now, so a refusal by the parser is already a difference.
    // Returning here also keeps the dereference of parsed below valid.
    if (!parsed)
        return QStringLiteral("the parser refuses it");
    const RelayMessage& a = *plain;
    const RelayMessage& b = *parsed;
    // Each arg() call fills the lowest-numbered markers still left, so the sequence of strings,
    // timeout, strings, timeout has to follow %1 to %12.
    if (a.type != b.type || a.id != b.id || a.target != b.target || a.value != b.value
        || a.targetType != b.targetType || a.timeout != b.timeout)
        return QStringLiteral("plain %1|%2|%3|%4|%5|%6, parser %7|%8|%9|%10|%11|%12")
            .arg(a.type, a.id, a.target, a.value, a.targetType)
            .arg(a.timeout)
            .arg(b.type, b.id, b.target, b.value, b.targetType)
            .arg(b.timeout);
    return QString();
}

} // namespace

void TestRelayMessage::readsKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("targetType");

    // Each row has to fill all six columns in the order they were added. Plain literals are turned
    // into QString from UTF-8, which is why the non-ASCII rows can be written directly.
    QTest::newRow("all keys")
        << R"({"type":"cmd","id":"7","target":"S1","value":"v","target_type":"RQ"})"
        << "cmd" << "7" << "S1" << "v" << "RQ";
    // The id inside the nested object is not picked up, and "ID" is not "id" because keys are
    // compared with case, so only the type is filled.
    QTest::newRow("other keys ignored")
        << R"({"type":"ping","extra":{"id":"x"},"ID":"no"})" << "ping" << "" << "" << "" << "";
    // The number is not turned into "7". A known key with a value of the wrong type leaves its
    // field empty, and the frame as a whole is still read.
    QTest::newRow("id as number reads empty") << R"({"type":"cmd","id":7})" << "cmd" << ""
                                              << "" << "" << "";
    QTest::newRow("non-strings read empty")
        << R"({"type":true,"id":null,"target":[1],"value":{"a":"b"},"target_type":1.5})"
        << "" << "" << "" << "" << "";
    // The raw literal keeps its backslashes, so the reader sees JSON escapes. The expected values
    // are C++ escapes: a quote between a and b, é with a line feed, and one single backslash.
    QTest::newRow("escapes decoded")
        << R"({"type":"a\"b","id":"\u00e9\n","value":"\\"})" << "a\"b" << "é\n" << "" << "\\"
        << "";
    // An array is accepted as a document, but its elements are not searched, so the command inside
    // it stays unseen.
    QTest::newRow("array reads as no keys") << R"([{"type":"cmd","id":"1"}])" << "" << "" << ""
                                            << "" << "";
    QTest::newRow("empty object") << "{}" << "" << "" << "" << "" << "";
    QTest::newRow("white space around") << " \n\t{\"type\":\"x\"} \r\n" << "x" << "" << "" << ""
                                        << "";
    QTest::newRow("duplicate key takes the last") << R"({"id":"1","id":"2"})" << "" << "2" << ""
                                                  << "" << "";
    // 500 balanced levels are still read, as an array without keys. The row with 5000 levels in
    // the rejection table is the counterpart, so the depth limit has to lie between the two.
    QTest::newRow("deep but allowed nesting")
        << QString(500, '[') + QString(500, ']') << "" << "" << "" << "" << "";
}

void TestRelayMessage::readsKeys()
{
    QFETCH(QString, text);
    const std::optional<RelayMessage> message = readRelayMessage(text);
    // QVERIFY leaves the function on failure, so the fields below are read only from a message
    // that exists.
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
    // Being valid JSON is not enough: bare values such as 42, "cmd" or null are refused just like
    // broken text, since the top level has to be an object or an array.
    QTest::newRow("not JSON") << "hello";
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("number") << "42";
    QTest::newRow("string") << "\"cmd\"";
    QTest::newRow("true") << "true";
    QTest::newRow("null") << "null";
    // A complete object does not save the frame. Anything but white space after it refuses the
    // whole text, while the line ends after the object in readsKeys do no harm.
    QTest::newRow("trailing garbage") << R"({"type":"cmd"} x)";
    QTest::newRow("two objects") << "{}{}";
    QTest::newRow("unclosed") << R"({"type":"cmd")";
    // The brackets balance, so depth is the only reason for refusing this text.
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
    // There are two fallbacks to keep apart: a missing key gives 5000, while a key that is present
    // but holds no whole number within int32 gives 0.
    QTest::newRow("absent") << "{}" << 5000;
    QTest::newRow("integer") << R"({"timeout":3000})" << 3000;
    QTest::newRow("zero") << R"({"timeout":0})" << 0;
    QTest::newRow("negative") << R"({"timeout":-1})" << -1;
    // The reader sets no bounds of its own inside int32, so 70000 and -1 come through unchanged,
    // and code using the field has to expect them.
    QTest::newRow("large, clamped later") << R"({"timeout":70000})" << 70000;
    // The value decides, not the spelling: 3.0 and 1e3 are whole numbers and give 3 and 1000,
    // while 2.5 gives 0.
    QTest::newRow("integral written as fraction") << R"({"timeout":3.0})" << 3;
    QTest::newRow("exponent") << R"({"timeout":1e3})" << 1000;
    QTest::newRow("int32 max") << R"({"timeout":2147483647})" << 2147483647;
    // Written as one literal, 2147483648 would not fit an int before the minus is applied, so the
    // minimum is computed as -2147483647 - 1.
    QTest::newRow("int32 min") << R"({"timeout":-2147483648})" << int(-2147483647 - 1);
    // One past the maximum gives 0. It neither wraps round to a negative number nor stops at
    // 2147483647.
    QTest::newRow("above int32") << R"({"timeout":2147483648})" << 0;
    QTest::newRow("below int32") << R"({"timeout":-2147483649})" << 0;
    QTest::newRow("huge") << R"({"timeout":1e300})" << 0;
    QTest::newRow("fraction") << R"({"timeout":2.5})" << 0;
    QTest::newRow("string") << R"({"timeout":"3000"})" << 0;
    QTest::newRow("bool") << R"({"timeout":true})" << 0;
    QTest::newRow("null") << R"({"timeout":null})" << 0;
    QTest::newRow("array") << R"({"timeout":[3000]})" << 0;
    // An array document has no keys, so the timeout counts as absent and gives 5000, not the 0 of
    // an unusable value.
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
    // The comparison is exact, so the layout is part of the contract: four blanks of indentation,
    // id before type before value, and a line feed at the end.
    QTest::newRow("ok") << "7" << true << "RQ_20261214170509"
                        << "{\n    \"id\": \"7\",\n    \"type\": \"result_ok\",\n"
                           "    \"value\": \"RQ_20261214170509\"\n}\n";
    // An empty id is still written as a key with an empty string, not left out.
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
    // An empty list still takes two lines, the opening bracket and an indented closing one, rather
    // than "[]".
    QCOMPARE(makeResultListText(QStringLiteral("3"), true, {}),
             QStringLiteral("{\n    \"id\": \"3\",\n    \"type\": \"result_ok\",\n"
                            "    \"value\": [\n    ]\n}\n"));
    // Entries are indented by eight blanks with a comma after all but the last, and an empty
    // string stays an entry instead of being dropped.
    QCOMPARE(makeResultListText(QStringLiteral("3"), true,
                                {QStringLiteral("RQ|M1|S1"), QStringLiteral("")}),
             QStringLiteral("{\n    \"id\": \"3\",\n    \"type\": \"result_ok\",\n"
                            "    \"value\": [\n        \"RQ|M1|S1\",\n        \"\"\n    ]\n}\n"));
}

// The plain reading must take the frames that make up the traffic (or it saves nothing), and
// give up on everything else, so that where it answers it answers as the parser does.
void TestRelayMessage::plainReadingAgreesWithTheParser_data()
{
    QTest::addColumn<QString>("text");
    // True means the plain reading has to answer this text itself, false that it has to decline.
    // Either way the test compares the outcome with the parser.
    QTest::addColumn<bool>("plain");
    // Slash, plus and equals sign need no escape inside a JSON string, so such a value must not
    // push the frame to the parser.
    QTest::newRow("native data") << R"({"type":"native_data/","value":"EAEAgAAA+/9="})" << true;
    QTest::newRow("command with every key")
        << R"({"type":"cmd","id":"s1","target":"SB","target_type":"BT","value":"ping","timeout":3000})"
        << true;
    QTest::newRow("result") << R"({"type":"result_ok","id":"s1","value":"pong"})" << true;
    QTest::newRow("indented, as the hub writes")
        << "{\n    \"id\": \"7\",\n    \"type\": \"result_ok\",\n    \"value\": \"x\"\n}\n"
        << true;
    QTest::newRow("blanks everywhere") << " \t{ \"type\" : \"cmd\" , \"id\" :\"1\" }\r\n" << true;
    QTest::newRow("empty object") << "{}" << true;
    QTest::newRow("empty strings") << R"({"":"","type":""})" << true;
    QTest::newRow("id as number reads empty") << R"({"type":"cmd","id":7})" << true;
    QTest::newRow("negative timeout") << R"({"timeout":-1})" << true;
    // Minus zero has to come out as the parser reads it, and the numeric id has to read as empty
    // here too.
    QTest::newRow("zero and minus zero") << R"({"timeout":-0,"id":0})" << true;
    // Nine digits reach at most 999999999, below the int32 maximum of 2147483647, so they cannot
    // overflow. Ten digits can, and so even 2147483647, which would fit, is left to the parser.
    QTest::newRow("nine digits") << R"({"timeout":999999999})" << true;
    QTest::newRow("timeout as text") << R"({"timeout":"3000"})" << true;
    QTest::newRow("unknown keys ignored") << R"({"zz":"1","type":"a","x":5})" << true;
    // Left to the parser:
    QTest::newRow("ten digits") << R"({"timeout":2147483647})" << false;
    QTest::newRow("leading zero") << R"({"timeout":03})" << false;
    QTest::newRow("fraction") << R"({"timeout":3.0})" << false;
    QTest::newRow("exponent") << R"({"timeout":1e3})" << false;
    QTest::newRow("exponent after zero") << R"({"timeout":0E1})" << false;
    QTest::newRow("lone minus") << R"({"timeout":-})" << false;
    QTest::newRow("plus sign") << R"({"timeout":+1})" << false;
    QTest::newRow("escape") << R"({"type":"a\"b"})" << false;
    // The escape stands for the letter c, so the text means "cmd". The plain reading has to
    // decline it rather than report the undecoded characters.
    QTest::newRow("unicode escape") << R"({"type":"\u0063md"})" << false;
    QTest::newRow("non-ASCII") << QStringLiteral("{\"type\":\"\u00e9\"}") << false;
    QTest::newRow("control character") << QStringLiteral("{\"type\":\"a\tb\"}") << false;
    // Written as UTF-16 so that the unpaired code unit really gets into the string; a detour over
    // UTF-8 could not carry it.
    QTest::newRow("lone surrogate") << QStringView(u"{\"type\":\"\xD800\"}").toString() << false;
    QTest::newRow("duplicate key") << R"({"id":"1","id":"2"})" << false;
    // Declined although neither value would reach a field: a repeated key is left to the parser
    // whether it is known or not.
    QTest::newRow("duplicate unknown key") << R"({"x":"1","x":"2"})" << false;
    QTest::newRow("nested value") << R"({"type":"a","extra":{"id":"x"}})" << false;
    QTest::newRow("literal") << R"({"type":true})" << false;
    QTest::newRow("array") << R"([{"type":"cmd"}])" << false;
    QTest::newRow("trailing comma") << R"({"type":"cmd",})" << false;
    QTest::newRow("missing comma") << R"({"type":"cmd" "id":"1"})" << false;
    QTest::newRow("number then text") << R"({"id":1x})" << false;
    QTest::newRow("trailing garbage") << R"({"type":"cmd"} x)" << false;
    QTest::newRow("two objects") << "{}{}" << false;
    QTest::newRow("unclosed") << R"({"type":"cmd")" << false;
    QTest::newRow("unclosed string") << R"({"type":"cmd)" << false;
    QTest::newRow("unquoted key") << R"({type:"cmd"})" << false;
    QTest::newRow("byte order mark") << QStringView(u"\xFEFF{}").toString() << false;
    // JSON allows only space, tab, line feed and carriage return as blanks, so a form feed must
    // not be skipped like one.
    QTest::newRow("form feed blank") << QStringView(u"{\f}").toString() << false;
    QTest::newRow("empty") << "" << false;
    // The keys a to q are all different and the values are empty strings, so their number is the
    // only thing left to decline the frame for.
    QTest::newRow("seventeen keys")
        << R"({"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":"","k":"","l":"","m":"","n":"","o":"","p":"","q":""})"
        << false;
}

void TestRelayMessage::plainReadingAgreesWithTheParser()
{
    QFETCH(QString, text);
    QFETCH(bool, plain);
    // disagreement() is also empty when the plain reading declines, so only this line notices
    // frames that are wrongly left to the parser.
    QCOMPARE(bool(readPlainRelayMessage(text)), plain);
    // Compared with an empty string instead of tested for emptiness, so that a failure prints what
    // differs.
    QCOMPARE(disagreement(text), QString());
    // Whichever way it goes, readRelayMessage reads what the parser reads.
    const std::optional<RelayMessage> read = readRelayMessage(text);
    const std::optional<RelayMessage> parsed = readParsedRelayMessage(text);
    // Both have to refuse or both have to answer. This covers the texts the plain reading
    // declined, about which disagreement() says nothing.
    QCOMPARE(bool(read), bool(parsed));
    if (read) {
        QCOMPARE(read->type, parsed->type);
        QCOMPARE(read->id, parsed->id);
        QCOMPARE(read->value, parsed->value);
        QCOMPARE(read->timeout, parsed->timeout);
    }
}

// Texts built from the pieces the plain reading decides on (quotes, backslashes, digits, signs,
// blanks, commas, colons, braces, keys), many of them malformed: wherever the plain reading
// answers, the parser answers the same.
void TestRelayMessage::plainReadingAgreesOnGeneratedTexts()
{
    // Whole quoted keys stand beside single characters because loose characters would rarely form
    // a member, while tokens make texts like {"id":7} likely. Pieces also join up: "7" followed by
    // "123456789" is a ten-digit number above int32.
    const QStringList pieces{
        QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("\""), QStringLiteral(":"),
        QStringLiteral(","), QStringLiteral(" "), QStringLiteral("\n"), QStringLiteral("\\"),
        QStringLiteral("-"), QStringLiteral("0"), QStringLiteral("7"), QStringLiteral("123456789"),
        QStringLiteral("."), QStringLiteral("e"), QStringLiteral("\"type\""),
        QStringLiteral("\"id\""), QStringLiteral("\"timeout\""), QStringLiteral("\"value\""),
        QStringLiteral("\"cmd\""), QStringLiteral("\"\""), QStringLiteral("["),
        QStringLiteral("]"), QStringLiteral("true"), QString(QChar(0xE9)), QStringLiteral("\t")};
    // The fixed seed makes each run build the same texts, so a failure can be repeated. Changing
    // the pieces, their order or the sequence of bounded() calls changes the texts that follow.
    QRandomGenerator random(39);
    int plain = 0;
    for (int i = 0; i < 200000; ++i) {
        QString text = QStringLiteral("{");
        // The upper bound is excluded, so a text gets 1 to 11 pieces after its opening brace.
        const int count = random.bounded(1, 12);
        for (int k = 0; k < count; ++k)
            text += pieces.at(random.bounded(pieces.size()));
        // About half the texts get a closing brace here; the others are closed only if a piece
        // happens to do it.
        if (random.bounded(2))
            text += QStringLiteral("}");
        const QString differs = disagreement(text);
        if (!differs.isEmpty())
            QFAIL(qPrintable(text + QStringLiteral(": ") + differs));
        // Counted with a call of its own, since disagreement() does not tell declining from
        // agreeing. Without the count, a plain reading that declined everything would pass; more
        // than 1000 of the 200000 texts have to be answered.
        plain += readPlainRelayMessage(text) ? 1 : 0;
    }
    // The generator reaches both sides of the decision.
    QVERIFY2(plain > 1000, qPrintable(QString::number(plain)));
}

// No application object is created, which is enough because these tests need no event loop. The
// moc include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestRelayMessage)
#include "tst_relaymessage.moc"
