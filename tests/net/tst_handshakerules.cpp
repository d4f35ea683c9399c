/*
 * Checks, without any socket, the functions that find the end of a request head, parse it, judge
 * it and word the answer to a refused client. decide() assembles a head as text and sends it
 * through parseRequestHead() and decideHandshake(), so its rows cover parsing and judging
 * together. parseHead() and headEnd() test the earlier steps by themselves, including heads that
 * must be turned down before any rule is looked at. The remaining tables fix the normal form of an
 * origin and the exact status and body that go with a refusal.
 */
#include "net/handshakerules.h"

#include <QtTest>

// The acceptance rule for request heads, as tables: request target, headers, token setting
// and allowed origins in; accepted or the reason of the refusal out.
class TestHandshakeRules : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decide_data();
    void decide();
    void parseHead_data();
    void parseHead();
    void headEnd();
    void normalise_data();
    void normalise();
    void refusalIsAClosedHttpAnswer_data();
    void refusalIsAClosedHttpAnswer();
};

// Lets a table column carry a Refusal; it has to come before the first addColumn<Refusal>().
Q_DECLARE_METATYPE(Refusal)

namespace {

// A token from a file, so that the tables can spell it out.
const QByteArray tokenText = "Abc_def-ghiJKLmnop012345";

// Tokens from generate() could not be written into a table, so this one takes the route of a token
// file. The error text is dropped here; decide() notices a rejected token through isSet().
PairingToken knownToken()
{
    QString error;
    return PairingToken::fromFileContent(tokenText, &error);
}

// extraHeaders must consist of whole lines ending in \r\n. A line without that ending would use up
// the final \r\n, and the head would have no blank line.
QByteArray requestHead(const QByteArray& target, const QByteArray& extraHeaders)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 192.168.1.20:13145\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
}

} // namespace

void TestHandshakeRules::decide_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QStringList>("allowedOrigins");
    QTest::addColumn<Refusal>("refusal");

    const QByteArray app = "/?app=NewApp";
    // The token comes last in the target, so a row can lengthen it just by appending a byte.
    const QByteArray right = app + "&token=" + tokenText;
    const QStringList none;

    // Without a token and without an Origin every request goes on as it always did.
    QTest::newRow("no token, no origin") << app << QByteArray() << false << none << Refusal::None;
    QTest::newRow("no token, a token parameter is ignored")
        << QByteArray(app + "&token=x") << QByteArray() << false << none << Refusal::None;
    QTest::newRow("no token, bare path") << QByteArray("/") << QByteArray() << false << none
                                         << Refusal::None;

    // Token mode: exactly one "token" parameter with exactly the token's bytes.
    QTest::newRow("token right") << right << QByteArray() << true << none << Refusal::None;
    QTest::newRow("token right, first parameter")
        << QByteArray("/?token=" + tokenText + "&app=NewApp") << QByteArray() << true << none
        << Refusal::None;
    // The query starts at the question mark, whether or not a path stands before it.
    QTest::newRow("token right, no path") << QByteArray("?app=X&token=" + tokenText)
                                          << QByteArray() << true << none << Refusal::None;
    QTest::newRow("token missing") << app << QByteArray() << true << none
                                   << Refusal::TokenMissing;
    QTest::newRow("no query at all") << QByteArray("/") << QByteArray() << true << none
                                     << Refusal::TokenMissing;
    // A parameter that is present but empty counts as a wrong token, not a missing one; the same
    // goes for the bare name in the next row.
    QTest::newRow("token empty") << QByteArray(app + "&token=") << QByteArray() << true << none
                                 << Refusal::TokenWrong;
    QTest::newRow("token name without value") << QByteArray(app + "&token") << QByteArray()
                                              << true << none << Refusal::TokenWrong;
    // Differs in the last byte only, 6 for 5, so a comparison that stops early would let it
    // through.
    QTest::newRow("token wrong") << QByteArray(app + "&token=Abc_def-ghiJKLmnop012346")
                                 << QByteArray() << true << none << Refusal::TokenWrong;
    // The token has 24 bytes and 23 of them are sent: a matching beginning is not enough.
    QTest::newRow("token truncated") << QByteArray(app + "&token=" + tokenText.left(23))
                                     << QByteArray() << true << none << Refusal::TokenWrong;
    QTest::newRow("token with a byte more") << QByteArray(right + "x") << QByteArray() << true
                                            << none << Refusal::TokenWrong;
    QTest::newRow("token case changed")
        << QByteArray(app + "&token=" + tokenText.toUpper()) << QByteArray() << true << none
        << Refusal::TokenWrong;
    // %41 is the letter A, so decoding would give the right token. The bytes are compared as sent,
    // which makes it wrong.
    QTest::newRow("token percent-encoded")
        << QByteArray(app + "&token=%41bc_def-ghiJKLmnop012345") << QByteArray() << true
        << none << Refusal::TokenWrong;
    // %74 is the letter t. Names are not decoded either, so no parameter called token is found and
    // the reason is "missing", not "wrong".
    QTest::newRow("parameter name percent-encoded")
        << QByteArray(app + "&%74oken=" + tokenText) << QByteArray() << true << none
        << Refusal::TokenMissing;
    QTest::newRow("parameter name case changed") << QByteArray(app + "&Token=" + tokenText)
                                                 << QByteArray() << true << none
                                                 << Refusal::TokenMissing;
    QTest::newRow("token in another parameter") << QByteArray(app + "&key=" + tokenText)
                                                << QByteArray() << true << none
                                                << Refusal::TokenMissing;
    QTest::newRow("token as the application id") << QByteArray("/?app=" + tokenText)
                                                 << QByteArray() << true << none
                                                 << Refusal::TokenMissing;
    // The token stands before the question mark, and only the query is searched.
    QTest::newRow("token in the path") << QByteArray("/" + tokenText + "?app=NewApp")
                                       << QByteArray() << true << none
                                       << Refusal::TokenMissing;
    QTest::newRow("token in a header") << app << QByteArray("Token: " + tokenText + "\r\n")
                                       << true << none << Refusal::TokenMissing;
    QTest::newRow("token as authorization")
        << app << QByteArray("Authorization: Bearer " + tokenText + "\r\n") << true << none
        << Refusal::TokenMissing;
    // Repetition is refused whatever the values are. Taking the first or the last one would make
    // the outcome depend on their order.
    QTest::newRow("token repeated, both right") << QByteArray(right + "&token=" + tokenText)
                                                << QByteArray() << true << none
                                                << Refusal::TokenRepeated;
    QTest::newRow("token repeated, wrong first")
        << QByteArray(app + "&token=x&token=" + tokenText) << QByteArray() << true << none
        << Refusal::TokenRepeated;
    // The padding alone is as long as the limit, so the request line exceeds it whatever else it
    // holds. Size outranks a right token.
    QTest::newRow("over-long target with the token")
        << QByteArray(right + "&pad=" + QByteArray(maxRequestLineBytes, 'a')) << QByteArray()
        << true << none << Refusal::RequestTooLarge;
    // The limit holds in the mode without a token too.
    QTest::newRow("over-long target without a token")
        << QByteArray(app + "&pad=" + QByteArray(maxRequestLineBytes, 'a')) << QByteArray()
        << false << none << Refusal::RequestTooLarge;

    // Origins: the hub's own (localhost, loopback, its addresses; http or https, any port),
    // or one allowed by name.
    const auto origin = [](const QByteArray& value) { return "Origin: " + value + "\r\n"; };
    QTest::newRow("origin localhost") << app << origin("http://localhost:8080") << false
                                      << none << Refusal::None;
    QTest::newRow("origin localhost, no port, https") << app << origin("https://localhost")
                                                      << false << none << Refusal::None;
    QTest::newRow("origin loopback v4") << app << origin("http://127.0.0.1:5500") << false
                                        << none << Refusal::None;
    // An IPv6 host stands in brackets in an origin, which have to come off before it is compared
    // with the loopback address.
    QTest::newRow("origin loopback v6") << app << origin("http://[::1]:5500") << false << none
                                        << Refusal::None;
    // Counts as own because decide() puts this address into ownHosts; the row after the next two
    // shows that the neighbouring scheme rules still apply to other hosts.
    QTest::newRow("origin own address") << app << origin("http://192.168.1.20") << false
                                        << none << Refusal::None;
    QTest::newRow("origin own address, header name in capitals")
        << app << QByteArray("ORIGIN: http://192.168.1.20:81\r\n") << false << none
        << Refusal::None;
    QTest::newRow("origin host in capitals") << app << origin("http://LOCALHOST:1") << false
                                             << none << Refusal::None;
    QTest::newRow("origin of another site") << app << origin("https://example.com") << false
                                            << none << Refusal::OriginNotAllowed;
    // One digit away from the own address: being in the same network does not help.
    QTest::newRow("origin of another address") << app << origin("http://192.168.1.21")
                                               << false << none
                                               << Refusal::OriginNotAllowed;
    // The host must match as a whole; a test for the beginning would accept this foreign name.
    QTest::newRow("origin whose name starts with localhost")
        << app << origin("http://localhost.example.com") << false << none
        << Refusal::OriginNotAllowed;
    // The host is right, but only http and https count as the hub's own.
    QTest::newRow("origin own address, other scheme") << app << origin("ftp://192.168.1.20")
                                                      << false << none
                                                      << Refusal::OriginNotAllowed;
    // Browsers send the word null for pages without a usable origin, for instance sandboxed ones.
    // It passes only when the list names it, as the next row does.
    QTest::newRow("origin null") << app << origin("null") << false << none
                                 << Refusal::OriginNotAllowed;
    QTest::newRow("origin null, allowed by name") << app << origin("null") << false
                                                  << QStringList{QStringLiteral("null")}
                                                  << Refusal::None;
    // An empty Origin header is not the same as none at all, which the first row accepts.
    QTest::newRow("origin empty") << app << origin("") << false << none
                                  << Refusal::OriginNotAllowed;
    QTest::newRow("origin allowed by name")
        << app << origin("https://Lab.Example.org") << false
        << QStringList{QStringLiteral("https://lab.example.org")} << Refusal::None;
    // The port belongs to the origin: 8443 is not the 443 that https implies when no port is
    // given.
    QTest::newRow("origin allowed by name, other port")
        << app << origin("https://lab.example.org:8443") << false
        << QStringList{QStringLiteral("https://lab.example.org")}
        << Refusal::OriginNotAllowed;
    QTest::newRow("origin allowed by name, other scheme")
        << app << origin("http://lab.example.org") << false
        << QStringList{QStringLiteral("https://lab.example.org")}
        << Refusal::OriginNotAllowed;
    // A second Origin header is refused even if both values would pass alone, so there is no
    // question which of them counts.
    QTest::newRow("two origins, both own")
        << app << QByteArray(origin("http://localhost") + origin("http://localhost")) << false
        << none << Refusal::OriginNotAllowed;
    // An own origin does not stand in for the token.
    QTest::newRow("own origin, token missing") << app << origin("http://localhost") << true
                                               << none << Refusal::TokenMissing;
    QTest::newRow("own origin, token right") << right << origin("http://localhost") << true
                                             << none << Refusal::None;
    // The reverse case: a right token does not make up for a foreign origin. Both checks have to
    // pass.
    QTest::newRow("foreign origin, token right") << right << origin("https://example.com")
                                                 << true << none
                                                 << Refusal::OriginNotAllowed;
}

void TestHandshakeRules::decide()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(bool, withToken);
    QFETCH(QStringList, allowedOrigins);
    QFETCH(Refusal, refusal);

    HandshakeRules rules;
    if (withToken)
        rules.token = knownToken();
    // Guards the table itself: had the known token been rejected, the token rows would run in the
    // mode without one and prove nothing.
    QVERIFY(rules.token.isSet() == withToken);
    rules.allowedOrigins = allowedOrigins;
    rules.ownHosts = QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("fe80::1")};
    const QByteArray head = requestHead(target, headers);
    // The size is passed beside the parsed head because the limit concerns the bytes received,
    // which the parsed form need not reveal.
    const HandshakeVerdict verdict = decideHandshake(parseRequestHead(head), head.size(), rules);
    QCOMPARE(verdict.refusal, refusal);
    // accepted() has to agree with the reason, so a caller may use either.
    QCOMPARE(verdict.accepted(), refusal == Refusal::None);
}

void TestHandshakeRules::parseHead_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("origin");

    // Two blanks before the origin and one after it are there to be trimmed; the expected value
    // has none.
    QTest::newRow("request") << QByteArray("GET /?app=A HTTP/1.1\r\nOrigin:  http://x \r\n\r\n")
                             << true << QByteArray("/?app=A") << QByteArray("http://x");
    // The blank line is present, so it is the bare newlines further up that make the head invalid.
    QTest::newRow("bare newlines") << QByteArray("GET / HTTP/1.1\nOrigin: null\n\r\n\r\n")
                                   << false << QByteArray() << QByteArray();
    QTest::newRow("no blank line") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << false
                                   << QByteArray() << QByteArray();
    // The request line has two parts here and must have exactly three; the next row fails with
    // four.
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << false << QByteArray()
                                << QByteArray();
    QTest::newRow("blank inside the target") << QByteArray("GET /a b HTTP/1.1\r\n\r\n")
                                             << false << QByteArray() << QByteArray();
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n")
                                          << false << QByteArray() << QByteArray();
    QTest::newRow("TLS hello instead of HTTP") << QByteArray("\x16\x03\x01\x02\x00\r\n\r\n")
                                               << false << QByteArray() << QByteArray();
}

void TestHandshakeRules::parseHead()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, valid);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, origin);

    const RequestHead parsed = parseRequestHead(head);
    QCOMPARE(parsed.valid, valid);
    QCOMPARE(parsed.target, target);
    // value(0) yields an empty array when the header is absent, so rows without an Origin expect
    // an empty text. An invalid head must give back neither target nor origin, not even the parts
    // that could be read.
    QCOMPARE(parsed.values("origin").value(0), origin);
    if (!valid) {
        // Default rules ask for no token, and the request has no foreign origin to object to, so
        // the refusal can come only from the head being invalid.
        const HandshakeVerdict verdict = decideHandshake(parsed, head.size(), HandshakeRules());
        QCOMPARE(verdict.refusal, Refusal::MalformedRequest);
    }
}

void TestHandshakeRules::headEnd()
{
    // Ends in one line break and no blank line: -1 tells the caller to wait for more.
    QCOMPARE(requestHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"), -1);
    // The request line has 14 bytes and the two line breaks add 4, so the result is the offset
    // just past the blank line.
    QCOMPARE(requestHeadEnd("GET / HTTP/1.1\r\n\r\n"), 18);
    // A WebSocket frame sent right behind the head does not move the end; those bytes belong to
    // what follows.
    QCOMPARE(requestHeadEnd("GET / HTTP/1.1\r\n\r\n\x81\x05hello"), 18);
    // The padding line has no colon, so this head is malformed as well as too long. The expected
    // reason shows that size is judged first.
    const QByteArray head = requestHead("/", QByteArray(maxRequestHeadBytes, 'a') + "\r\n");
    const RequestHead parsed = parseRequestHead(head);
    QCOMPARE(decideHandshake(parsed, head.size(), HandshakeRules()).refusal,
             Refusal::RequestTooLarge);
}

// A usable origin comes back as scheme, host and port in small letters; anything else gives an
// empty text, which marks it as unusable.
void TestHandshakeRules::normalise_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("normal");

    QTest::newRow("plain") << "https://lab.example.org" << "https://lab.example.org";
    QTest::newRow("capitals") << "HTTPS://Lab.Example.ORG" << "https://lab.example.org";
    // https implies port 443, so both spellings name the same origin and must become equal; the
    // next row does the same for http and 80.
    QTest::newRow("default port dropped") << "https://lab.example.org:443"
                                          << "https://lab.example.org";
    QTest::newRow("http default port dropped") << "http://h:80" << "http://h";
    QTest::newRow("other port kept") << "http://h:8080" << "http://h:8080";
    // A lone slash is dropped, whereas a real path, as in the "path" row below, makes the text
    // unusable.
    QTest::newRow("trailing slash") << "http://h:8080/" << "http://h:8080";
    QTest::newRow("ipv6") << "http://[::1]:8000" << "http://[::1]:8000";
    QTest::newRow("extension") << "chrome-extension://abcdef" << "chrome-extension://abcdef";
    QTest::newRow("null") << "null" << "null";
    QTest::newRow("path") << "http://h/page.html" << "";
    QTest::newRow("query") << "http://h?x=1" << "";
    QTest::newRow("user") << "http://u@h" << "";
    QTest::newRow("no scheme") << "lab.example.org" << "";
    QTest::newRow("empty") << "" << "";
    // There is no wildcard: a star is treated like any other text that is not an origin.
    QTest::newRow("star") << "*" << "";
    // The word null is accepted in small letters only, although schemes and hosts may come in
    // capitals.
    QTest::newRow("NULL in capitals") << "NULL" << "";
}

void TestHandshakeRules::normalise()
{
    QFETCH(QString, origin);
    QFETCH(QString, normal);
    QCOMPARE(normaliseOrigin(origin), normal);
}

// Four of the six reasons share status 403, so the body is what tells the client which rule it
// failed.
void TestHandshakeRules::refusalIsAClosedHttpAnswer_data()
{
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("malformed") << Refusal::MalformedRequest
                               << QByteArray("HTTP/1.1 400 Bad Request")
                               << QByteArray("not a WebSocket request\n");
    QTest::newRow("too large") << Refusal::RequestTooLarge
                               << QByteArray("HTTP/1.1 431 Request Header Fields Too Large")
                               << QByteArray("request too large\n");
    QTest::newRow("origin") << Refusal::OriginNotAllowed
                            << QByteArray("HTTP/1.1 403 Forbidden")
                            << QByteArray("origin not allowed\n");
    QTest::newRow("missing") << Refusal::TokenMissing << QByteArray("HTTP/1.1 403 Forbidden")
                             << QByteArray("pairing token missing\n");
    QTest::newRow("wrong") << Refusal::TokenWrong << QByteArray("HTTP/1.1 403 Forbidden")
                           << QByteArray("pairing token wrong\n");
    QTest::newRow("repeated") << Refusal::TokenRepeated
                              << QByteArray("HTTP/1.1 403 Forbidden")
                              << QByteArray("pairing token given more than once\n");
}

void TestHandshakeRules::refusalIsAClosedHttpAnswer()
{
    QFETCH(Refusal, refusal);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, body);

    const QByteArray response = refusalResponse(refusal);
    // The line break is part of the comparison, so extra words after the expected status line
    // would be noticed.
    QVERIFY(response.startsWith(statusLine + "\r\n"));
    QVERIFY(response.contains("\r\nConnection: close\r\n"));
    // The length counts the body with its newline: "origin not allowed" has 18 characters, so 19
    // is announced.
    QVERIFY(response.contains("\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"));
    // Ties the end of the headers to the body and allows nothing after it, which would contradict
    // the announced length.
    QVERIFY(response.endsWith("\r\n\r\n" + body));
}

QTEST_GUILESS_MAIN(TestHandshakeRules)
#include "tst_handshakerules.moc"
