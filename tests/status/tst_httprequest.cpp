/*
 * Tests the HTTP layer of a status server as plain functions, without opening a socket. Bytes go
 * into readHttpRequestHead, which answers with a verdict and a parsed head; a Complete head goes
 * with the configured token into routeStatusRequest, which picks a status code and a resource;
 * httpResponse builds the bytes sent back. sameSecret, which compares two byte strings, is tested
 * by itself. The tables live in the _data slots, and the slot of the same name runs once per row.
 * No state is kept between tests, so their order does not matter.
 */
#include "status/httprequest.h"

#include <QtTest>

// Makes the enum known to Qt's metatype system, because addColumn and QTEST store and fetch the
// verdict by its type. It has to stand outside the class and before the first use.
Q_DECLARE_METATYPE(HttpHeadVerdict)

class TestHttpRequest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds a test's table by the test's name plus _data. If one of the two is renamed
    // alone, the test loses its rows and its QFETCH calls find no data.
    void readsHeads_data();
    void readsHeads();
    void readsEveryPrefixAsNeedMore();
    void readsQueryAndHeaders();
    void routes_data();
    void routes();
    void comparesSecrets_data();
    void comparesSecrets();
    void buildsResponses();
};

void TestHttpRequest::readsHeads_data()
{
    // Rows must stream their values in this column order and with these exact types. That is why
    // literals are wrapped in QByteArray: Qt Test turns a bare string literal into a QString,
    // which does not match the column.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<HttpHeadVerdict>("verdict");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("upgrade");

    const int bound = 8192;
    QTest::newRow("valid GET") << QByteArray("GET /status HTTP/1.1\r\nHost: hub\r\n\r\n") << bound
                               << HttpHeadVerdict::Complete << QByteArray("GET")
                               << QByteArray("/status") << false;
    QTest::newRow("HTTP/1.0 without headers") << QByteArray("GET / HTTP/1.0\r\n\r\n") << bound
                                              << HttpHeadVerdict::Complete << QByteArray("GET")
                                              << QByteArray("/") << false;
    QTest::newRow("bare line feeds") << QByteArray("HEAD /metrics HTTP/1.1\nHost: x\n\n") << bound
                                     << HttpHeadVerdict::Complete << QByteArray("HEAD")
                                     << QByteArray("/metrics") << false;
    // The leading \r\n must not be taken for the empty line that ends a head.
    QTest::newRow("one empty line before the request line")
        << QByteArray("\r\nGET / HTTP/1.1\r\n\r\n") << bound << HttpHeadVerdict::Complete
        << QByteArray("GET") << QByteArray("/") << false;
    QTest::newRow("percent-decoded path") << QByteArray("GET /sta%74us HTTP/1.1\r\n\r\n") << bound
                                          << HttpHeadVerdict::Complete << QByteArray("GET")
                                          << QByteArray("/status") << false;
    QTest::newRow("body after the head is not read")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc") << bound
        << HttpHeadVerdict::Complete << QByteArray("POST") << QByteArray("/x") << false;
    // Connection holds a comma-separated list here, so isUpgrade() has to find Upgrade as one
    // entry instead of comparing the whole value.
    QTest::newRow("websocket handshake")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: "
                      "keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n")
        << bound << HttpHeadVerdict::Complete << QByteArray("GET") << QByteArray("/") << true;
    // This row has no Upgrade header: the word in Connection is enough, and capitals make no
    // difference.
    QTest::newRow("connection upgrade alone")
        << QByteArray("GET / HTTP/1.1\r\nConnection: UPGRADE\r\n\r\n") << bound
        << HttpHeadVerdict::Complete << QByteArray("GET") << QByteArray("/") << true;
    QTest::newRow("keep-alive is no upgrade")
        << QByteArray("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n") << bound
        << HttpHeadVerdict::Complete << QByteArray("GET") << QByteArray("/") << false;

    QTest::newRow("nothing yet") << QByteArray() << bound << HttpHeadVerdict::NeedMore
                                 << QByteArray() << QByteArray() << false;
    // The method and path of a NeedMore row are not compared, since readsHeads checks those
    // columns for Complete heads alone. What counts is that a finished request line does not yet
    // make a whole head.
    QTest::newRow("request line only") << QByteArray("GET / HTTP/1.1\r\n") << bound
                                       << HttpHeadVerdict::NeedMore << QByteArray("GET")
                                       << QByteArray("/") << false;
    QTest::newRow("head without its empty line")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n") << bound << HttpHeadVerdict::NeedMore
        << QByteArray("GET") << QByteArray("/") << false;

    QTest::newRow("head past the bound")
        << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(100, 'a') + "\r\n\r\n") << 64
        << HttpHeadVerdict::TooLarge << QByteArray() << QByteArray() << false;
    // The 64 bytes allowed are used up and the line has not ended, so more input could not bring a
    // head within the bound. NeedMore would leave the caller waiting for nothing.
    QTest::newRow("unended line at the bound") << QByteArray(64, 'G') << 64
                                               << HttpHeadVerdict::TooLarge << QByteArray()
                                               << QByteArray() << false;
    // The bound is inclusive and counts the closing empty line: 16 bytes of request line with its
    // \r\n, 3 of "X: ", 41 of value and 4 of line ends make 64. The next row has one letter more,
    // 65 bytes, and is refused.
    QTest::newRow("head exactly at the bound")
        << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(41, 'a') + "\r\n\r\n") << 64
        << HttpHeadVerdict::Complete << QByteArray("GET") << QByteArray("/") << false;
    QTest::newRow("head one byte past the bound")
        << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(42, 'a') + "\r\n\r\n") << 64
        << HttpHeadVerdict::TooLarge << QByteArray() << QByteArray() << false;

    QTest::newRow("not http") << QByteArray("hello\r\n\r\n") << bound << HttpHeadVerdict::Bad
                              << QByteArray() << QByteArray() << false;
    // The version is missing. A request line is judged as soon as it has ended, so the answer is
    // Bad although the empty line has not come; "request line only" stops at the same point with a
    // valid line and gets NeedMore.
    QTest::newRow("bad request line is refused before the head ends")
        << QByteArray("GET /\r\n") << bound << HttpHeadVerdict::Bad << QByteArray()
        << QByteArray() << false;
    QTest::newRow("HTTP/2 preface") << QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") << bound
                                    << HttpHeadVerdict::Bad << QByteArray() << QByteArray()
                                    << false;
    QTest::newRow("absolute target") << QByteArray("GET http://h/ HTTP/1.1\r\n\r\n") << bound
                                     << HttpHeadVerdict::Bad << QByteArray() << QByteArray()
                                     << false;
    // Cut at single blanks, this line has an empty part between the method and the slash. Runs of
    // blanks are not merged.
    QTest::newRow("two blanks") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << bound
                                << HttpHeadVerdict::Bad << QByteArray() << QByteArray() << false;
    QTest::newRow("broken percent escape") << QByteArray("GET /%4 HTTP/1.1\r\n\r\n") << bound
                                           << HttpHeadVerdict::Bad << QByteArray() << QByteArray()
                                           << false;
    QTest::newRow("encoded NUL") << QByteArray("GET /a%00b HTTP/1.1\r\n\r\n") << bound
                                 << HttpHeadVerdict::Bad << QByteArray() << QByteArray() << false;
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n")
                                          << bound << HttpHeadVerdict::Bad << QByteArray()
                                          << QByteArray() << false;
    // The blank is not trimmed off the name, in contrast to the blanks around a value, which
    // readsQueryAndHeaders expects to be removed.
    QTest::newRow("blank before colon") << QByteArray("GET / HTTP/1.1\r\nHost : h\r\n\r\n")
                                        << bound << HttpHeadVerdict::Bad << QByteArray()
                                        << QByteArray() << false;
    QTest::newRow("folded header line")
        << QByteArray("GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n") << bound << HttpHeadVerdict::Bad
        << QByteArray() << QByteArray() << false;
    // The letter after \x01 must not be a hex digit, or C++ would read it as part of the escape
    // and put another byte under test.
    QTest::newRow("control byte in a value")
        << QByteArray("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n") << bound << HttpHeadVerdict::Bad
        << QByteArray() << QByteArray() << false;
}

void TestHttpRequest::readsHeads()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    const HttpRequestHead head = readHttpRequestHead(bytes, maxBytes);
    QTEST(head.verdict, "verdict");
    if (head.verdict == HttpHeadVerdict::Complete) {
        QTEST(head.method, "method");
        QTEST(head.path, "path");
        QTEST(head.isUpgrade(), "upgrade");
    }
}

// A head that comes byte by byte is incomplete at every cut before its empty line, and whole
// at the end: the server can read again after every read.
void TestHttpRequest::readsEveryPrefixAsNeedMore()
{
    const QByteArray whole("GET /metrics?token=a%20b HTTP/1.1\r\nHost: hub:13146\r\n"
                           "Authorization: Bearer x\r\n\r\n");
    // The cuts run from 0, the empty input, to one byte short of the end, where the text stops at
    // \r\n\r: a lone \r must not pass for the empty line.
    for (int cut = 0; cut < whole.size(); ++cut) {
        const HttpRequestHead head = readHttpRequestHead(whole.left(cut), 8192);
        QVERIFY2(head.verdict == HttpHeadVerdict::NeedMore, qPrintable(QString::number(cut)));
    }
    const HttpRequestHead head = readHttpRequestHead(whole, 8192);
    QCOMPARE(head.verdict, HttpHeadVerdict::Complete);
    QCOMPARE(head.path, QByteArray("/metrics"));
    QCOMPARE(head.queryValue("token"), QByteArray("a b"));
    QCOMPARE(head.header("authorization"), QByteArray("Bearer x"));
}

void TestHttpRequest::readsQueryAndHeaders()
{
    // The query is split at & and = before it is decoded; otherwise the %26 in b would cut its
    // value in two. The empty piece between && is dropped, + becomes a blank, flag gets an empty
    // value, and the second a is kept in order.
    const HttpRequestHead head = readHttpRequestHead(
        "GET /?a=1&&b=%3D%26+c&flag&a=2 HTTP/1.1\r\nHOST:   hub  \r\nX-Empty:\r\n"
        "host: second\r\n\r\n",
        8192);
    QCOMPARE(head.verdict, HttpHeadVerdict::Complete);
    const QList<QPair<QByteArray, QByteArray>> query{
        {"a", "1"}, {"b", "=& c"}, {"flag", ""}, {"a", "2"}};
    QCOMPARE(head.query, query);
    QCOMPARE(head.queryValue("a"), QByteArray("1"));
    QCOMPARE(head.queryValue("missing"), QByteArray());
    QCOMPARE(head.header("host"), QByteArray("hub")); // the first one, names folded to lower
    // A null and an empty QByteArray compare equal, so this cannot tell an empty header from an
    // absent one. The count of 3 below shows that X-Empty was kept, as was the second host.
    QCOMPARE(head.header("x-empty"), QByteArray());
    QCOMPARE(head.headers.size(), 3);
    QCOMPARE(head.version, QByteArray("HTTP/1.1"));
}

void TestHttpRequest::routes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("resource");

    // With an empty configured token no credentials are asked for: the rows that use it reach 200
    // without sending one.
    const QByteArray none;
    const QByteArray secret("s3cret-token");
    // The parameter types turn the literals into QByteArray, as the columns need. The resource
    // travels as an int, so its enum needs no metatype declaration.
    const auto row = [](const char* name, const QByteArray& head, const QByteArray& token,
                        int status, StatusResource resource) {
        QTest::newRow(name) << head << token << status << int(resource);
    };
    row("page", "GET / HTTP/1.1\r\n\r\n", none, 200, StatusResource::Page);
    row("status", "GET /status HTTP/1.1\r\n\r\n", none, 200, StatusResource::Status);
    row("metrics", "GET /metrics HTTP/1.1\r\n\r\n", none, 200, StatusResource::Metrics);
    row("HEAD is served", "HEAD /metrics HTTP/1.1\r\n\r\n", none, 200, StatusResource::Metrics);
    row("query does not change the path", "GET /status?x=1 HTTP/1.1\r\n\r\n", none, 200,
        StatusResource::Status);
    row("unknown path", "GET /admin HTTP/1.1\r\n\r\n", none, 404, StatusResource::None);
    row("trailing slash is another path", "GET /status/ HTTP/1.1\r\n\r\n", none, 404,
        StatusResource::None);
    row("paths are case-sensitive", "GET /Metrics HTTP/1.1\r\n\r\n", none, 404,
        StatusResource::None);
    row("POST", "POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", none, 405,
        StatusResource::None);
    row("DELETE", "DELETE / HTTP/1.1\r\n\r\n", none, 405, StatusResource::None);
    row("lower-case get is another method", "get / HTTP/1.1\r\n\r\n", none, 405,
        StatusResource::None);
    // The path is checked before the method: PUT on an unknown path is 404, while POST on /status
    // above is 405.
    row("unknown path with a wrong method", "PUT /nothing HTTP/1.1\r\n\r\n", none, 404,
        StatusResource::None);
    // The same method and path without the upgrade headers get 200 in the row "page", so it is the
    // handshake that is refused.
    row("websocket handshake",
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", none, 400,
        StatusResource::None);

    row("token by bearer header",
        "GET /metrics HTTP/1.1\r\nAuthorization: Bearer s3cret-token\r\n\r\n", secret, 200,
        StatusResource::Metrics);
    row("token by query", "GET /?token=s3cret-token HTTP/1.1\r\n\r\n", secret, 200,
        StatusResource::Page);
    row("token by percent-encoded query", "GET /?token=s3cret%2Dtoken HTTP/1.1\r\n\r\n",
        secret, 200, StatusResource::Page);
    row("no token", "GET /status HTTP/1.1\r\n\r\n", secret, 401, StatusResource::None);
    row("wrong token", "GET /status?token=s3cret-tokem HTTP/1.1\r\n\r\n", secret, 401,
        StatusResource::None);
    // This row and the next are shorter and longer than the token, so a comparison over the common
    // length alone would let both through.
    row("token's prefix", "GET /status?token=s3cret HTTP/1.1\r\n\r\n", secret, 401,
        StatusResource::None);
    row("token with more after it", "GET /status?token=s3cret-token2 HTTP/1.1\r\n\r\n", secret,
        401, StatusResource::None);
    row("empty token parameter", "GET /status?token= HTTP/1.1\r\n\r\n", secret, 401,
        StatusResource::None);
    row("basic is not bearer",
        "GET /metrics HTTP/1.1\r\nAuthorization: Basic s3cret-token\r\n\r\n", secret, 401,
        StatusResource::None);
    // The token is checked before the path, so a client without it gets the same 401 for unknown
    // and known paths; with no token configured, /admin is 404.
    row("unknown path needs the token first", "GET /admin HTTP/1.1\r\n\r\n", secret, 401,
        StatusResource::None);
}

void TestHttpRequest::routes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, token);
    const HttpRequestHead head = readHttpRequestHead(request, 8192);
    QCOMPARE(head.verdict, HttpHeadVerdict::Complete);
    const HttpRoute route = routeStatusRequest(head, token);
    QTEST(route.status, "status");
    QTEST(int(route.resource), "resource");
}

void TestHttpRequest::comparesSecrets_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("equal") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray("") << true;
    QTest::newRow("last byte differs") << QByteArray("abc") << QByteArray("abd") << false;
    QTest::newRow("prefix") << QByteArray("ab") << QByteArray("abc") << false;
    // The length has to be given: built from the literal alone, the array would stop at the NUL,
    // become "ab" and equal the other side.
    QTest::newRow("padded with NUL") << QByteArray("ab") << QByteArray("ab\0", 3) << false;
    QTest::newRow("empty against some") << QByteArray() << QByteArray("a") << false;
}

void TestHttpRequest::comparesSecrets()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QTEST(sameSecret(a, b), "same");
    // Both orders are tried because the lengths may differ: a loop led by the first argument's
    // length could accept ab against abc one way and refuse it the other.
    QTEST(sameSecret(b, a), "same");
}

void TestHttpRequest::buildsResponses()
{
    QCOMPARE(httpResponse(404, "text/plain; charset=utf-8", "Not Found\n"),
             QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Content-Length: 10\r\nCache-Control: no-store\r\nConnection: close\r\n"
                        "\r\nNot Found\n"));
    // The last argument leaves out the body, as an answer to HEAD needs, while Content-Length
    // still gives the 1 byte the body would have. Additional header lines go after the fixed ones.
    QCOMPARE(httpResponse(405, "text/plain", "x", {"Allow: GET, HEAD"}, true),
             QByteArray("HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 1\r\nCache-Control: no-store\r\nConnection: close\r\n"
                        "Allow: GET, HEAD\r\n\r\n"));
}

// No application object is created, as these tests need no event loop. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
