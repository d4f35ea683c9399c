/*
 * Talks to a listening RelayTransport over loopback and checks whom it admits, what it answers and
 * what it leaves behind. exchange() sends a raw head and returns the exact bytes of the answer,
 * while connectClient() opens a real WebSocket to show that an admitted client is served. Before
 * each row init() makes a fresh core, transport, log spy and token. A test then sets the rules or
 * TLS it needs and calls start(), which stores the port both helpers use. Client and hub share one
 * thread, so waiting for an answer has to run the event loop.
 */
#include "relay/relaycore.h"
#include "net/tlsfiles.h"
#include "net/relaytransport.h"

#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>
#include <utility>

// The transport's handshake gate with a real core, both in the test's thread, on a port the
// system picks: raw requests in, HTTP refusals or WebSocket clients out.
class TestHandshakeGate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void tokenModeRefusesWithoutTheToken_data();
    void tokenModeRefusesWithoutTheToken();
    void headInPiecesPassesTheGate();
    void connectionWithoutAHeadIsCut_data();
    void connectionWithoutAHeadIsCut();
    void refusalsAreLoggedOncePerAddressAndMinute();
    void newTokenKeepsConnectedClients();
    void foreignOriginIsRefusedOwnPasses();
    void tlsFilesThatCannotBeRead_data();
    void tlsFilesThatCannotBeRead();
    void wssCarriesFrames();

private:
    bool start();
    // Sends head on a raw connection; returns the hub's answer: all of it up to its close, or
    // the head of an upgrade.
    QByteArray exchange(const QByteArray& head, bool* closed);
    // Returns null if the connection is not up within five seconds. The caller owns the client,
    // and destroying it closes the connection.
    std::unique_ptr<QWebSocket> connectClient(const QString& url);
    // A self-signed certificate and its key for 127.0.0.1, made with openssl into dir.
    bool makeCertificate(const QTemporaryDir& dir);

    // Declared ahead of server, so that plain member destruction, which runs backwards, would also
    // take the transport down first.
    std::unique_ptr<RelayCore> core;
    std::unique_ptr<RelayTransport> server;
    std::unique_ptr<QSignalSpy> transportLog;
    PairingToken token;
    // Stays 0 until start() has succeeded; a URL or connection made earlier would lead nowhere.
    quint16 port = 0;
};

namespace {

// The head is complete for an upgrade, so a refusal comes from the target or from extra. Whatever
// is passed as extra must be whole lines ending in \r\n, because the last \r\n here is meant to
// form the blank line.
QByteArray head(const QByteArray& target, const QByteArray& extra = QByteArray())
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// Sent by tests that must prove a client is served and not merely connected: they wait for exactly
// one frame in return.
const QString listApps = QStringLiteral(R"({"type":"cmd","id":"p","value":"list_app"})");

} // namespace

// Qt Test calls this before each row, so no client, log line or token carries over. The core comes
// first because the transport is built on a bare pointer to it, and the spy is attached before the
// transport listens.
void TestHandshakeGate::init()
{
    core = std::make_unique<RelayCore>();
    server = std::make_unique<RelayTransport>(core.get());
    transportLog = std::make_unique<QSignalSpy>(server.get(), &RelayTransport::logLine);
    token = PairingToken::generate();
    port = 0;
}

void TestHandshakeGate::cleanup()
{
    // The transport goes before the core it was given.
    server.reset();
    core.reset();
    // Objects passed to deleteLater() are deleted only when their event is delivered. No event
    // loop runs here, so the call delivers those events itself, for objects of this thread, before
    // the next row begins.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool TestHandshakeGate::start()
{
    // Port 0 leaves the choice to the system, so the real number can be read back only once the
    // transport listens.
    if (!server->startServer(QString(), 0) || !server->isRunning())
        return false;
    port = server->serverPort();
    return port != 0;
}

QByteArray TestHandshakeGate::exchange(const QByteArray& request, bool* closed)
{
    // The socket is local, so a connection admitted through this helper is dropped again when it
    // returns.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The system completes the TCP connection for a listening port, so this blocking wait works
    // although the hub shares the thread. On the early return *closed keeps the value the caller
    // gave it.
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    // Set up before the event loop runs again. The hub cannot act until then, so its close cannot
    // go uncounted.
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    // A refusal is answered and closed, which *closed says; an upgrade stays open, so the
    // wait ends with its head.
    (void)QTest::qWaitFor([&]() {
        // Adds up the pieces in which the answer arrives. A time-out is not reported as such: the
        // caller sees a short answer, or *closed set to false.
        answer += socket.readAll();
        return disconnected.count() > 0
               || (answer.startsWith("HTTP/1.1 101 ") && answer.contains("\r\n\r\n"));
    }, 5000);
    answer += socket.readAll();
    *closed = disconnected.count() > 0;
    return answer;
}

std::unique_ptr<QWebSocket> TestHandshakeGate::connectClient(const QString& url)
{
    auto client = std::make_unique<QWebSocket>();
    connect(client.get(), QOverload<const QList<QSslError>&>::of(&QWebSocket::sslErrors),
            client.get(), [c = client.get()]() { c->ignoreSslErrors(); });
    QSignalSpy connected(client.get(), &QWebSocket::connected);
    client->open(QUrl(url));
    // The wait runs the event loop, in which the hub's side of the handshake is handled too.
    if (!connected.wait(5000))
        return nullptr;
    return client;
}

void TestHandshakeGate::tokenModeRefusesWithoutTheToken_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QByteArray>("status");

    // The token's text is filled in by the test: T stands for it.
    QTest::newRow("missing") << QByteArray("/?app=NewApp") << QByteArray()
                             << QByteArray("403");
    QTest::newRow("wrong") << QByteArray("/?app=NewApp&token=AAAAAAAAAAAAAAAAAAAAAAAA")
                           << QByteArray() << QByteArray("403");
    // The marks with a second character are variants: T-1 is the token without its last character,
    // T^ has the case of its letters flipped, and T% has each byte percent-encoded.
    QTest::newRow("truncated") << QByteArray("/?app=NewApp&token=T-1") << QByteArray()
                               << QByteArray("403");
    QTest::newRow("other parameter") << QByteArray("/?app=NewApp&tok=T") << QByteArray()
                                     << QByteArray("403");
    QTest::newRow("in a header") << QByteArray("/?app=NewApp") << QByteArray("Token: T\r\n")
                                 << QByteArray("403");
    QTest::newRow("case changed") << QByteArray("/?app=NewApp&token=T^") << QByteArray()
                                  << QByteArray("403");
    // A decoder would turn this back into the right token, so the row shows that the gate compares
    // the bytes as sent.
    QTest::newRow("percent-encoded") << QByteArray("/?app=NewApp&token=T%") << QByteArray()
                                     << QByteArray("403");
    QTest::newRow("repeated") << QByteArray("/?app=NewApp&token=T&token=T") << QByteArray()
                              << QByteArray("403");
    // The token is right here, yet 9000 bytes of padding take the request over the size limit,
    // which is answered with 431 instead of 403.
    QTest::newRow("over-long") << QByteArray("/?app=NewApp&token=T&pad=" + QByteArray(9000, 'p'))
                               << QByteArray() << QByteArray("431");
    // The token is absent as well, but a broken header line makes the head malformed and the
    // answer is 400, not 403.
    QTest::newRow("not HTTP") << QByteArray("/") << QByteArray("no colon here\r\n")
                              << QByteArray("400");
}

void TestHandshakeGate::tokenModeRefusesWithoutTheToken()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, status);

    HandshakeRules rules;
    rules.token = token;
    server->setHandshakeRules(rules);
    QVERIFY(start());

    const QByteArray t = token.text();
    QByteArray flipped = t;
    // Digits and signs have no case and pass through unchanged.
    for (char& c : flipped)
        c = QChar::fromLatin1(c).isUpper() ? QChar::fromLatin1(c).toLower().toLatin1()
                                           : QChar::fromLatin1(c).toUpper().toLatin1();
    // A token without a single letter would flip to itself, and the row would then send the right
    // token and expect a refusal.
    QVERIFY(flipped != t);
    // Each byte becomes a percent sign and two capital hex digits, for example A becomes %41.
    QByteArray percent;
    for (const char c : t)
        percent += '%' + QByteArray(1, c).toHex().toUpper();
    // The longer marks are replaced first, because the bare T also matches their first character.
    const auto fill = [&](QByteArray text) {
        return text.replace("T-1", t.left(t.size() - 1))
            .replace("T^", flipped)
            .replace("T%", percent)
            .replace("T", t);
    };
    bool closed = false;
    const QByteArray answer = exchange(head(fill(target), fill(extra)), &closed);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + " "), answer.left(80).constData());
    QVERIFY(closed);
    QVERIFY2(!answer.contains(t), "the refusal never repeats the token");
    // Nothing of the attempt stays: no client, no socket waiting, no member, no core notice.
    QCOMPARE(server->clientCount(), 0);
    // The client may see the close before the hub has finished its own clean-up in the event loop,
    // so this count and the search for sockets are retried, not read once.
    QTRY_COMPARE(server->waitingCount(), 0);
    QCOMPARE(server->leavingCount(), 0);
    QTRY_COMPARE(server->findChildren<QTcpSocket*>().size(), 0);

    // The same request with the token and nothing else wrong gets in and is served.
    auto client = connectClient(QStringLiteral("ws://127.0.0.1:%1/?app=NewApp&token=%2")
                                    .arg(port)
                                    .arg(QString::fromLatin1(t)));
    QVERIFY(client);
    QSignalSpy frames(client.get(), &QWebSocket::textMessageReceived);
    client->sendTextMessage(listApps);
    QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(server->clientCount(), 1);
    // The log is searched at the end, so lines from the refused attempt and from the admitted
    // client are both covered.
    for (const QVariantList& line : std::as_const(*transportLog))
        QVERIFY(!line.at(0).toString().contains(QString::fromLatin1(t)));
}

void TestHandshakeGate::headInPiecesPassesTheGate()
{
    HandshakeRules rules;
    rules.token = token;
    server->setHandshakeRules(rules);
    QVERIFY(start());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray request = head("/?app=NewApp&token=" + token.text());
    // One byte at a time, each written before the next: the gate waits for the blank line.
    for (const char c : request) {
        socket.write(&c, 1);
        QVERIFY(socket.waitForBytesWritten(5000));
        // Lets the transport read what has arrived so far. Without this the bytes would pile up
        // and the gate would meet the whole head at its first read.
        QCoreApplication::processEvents();
    }
    QByteArray answer;
    QVERIFY(QTest::qWaitFor([&]() {
        answer += socket.readAll();
        return answer.contains("\r\n\r\n");
    }, 5000));
    QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.constData());
    QTRY_COMPARE(server->clientCount(), 1);
}

void TestHandshakeGate::connectionWithoutAHeadIsCut_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
    // Both lines are well formed, but the blank line that ends a head is absent, so sending
    // something does not stop the clock.
    QTest::newRow("half a head") << QByteArray("GET /?app=NewApp HTTP/1.1\r\nHost: x\r\n");
}

void TestHandshakeGate::connectionWithoutAHeadIsCut()
{
    QFETCH(QByteArray, sent);
    RelayLimits limits;
    limits.headTimeout = std::chrono::milliseconds(100);
    // Limits are handed over at construction, so the transport made by init() has to be replaced
    // before start(). The log spy was attached to the old one and records nothing in this test.
    server = std::make_unique<RelayTransport>(core.get(), limits);
    QVERIFY(start());
    QTcpSocket socket;
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(sent);
    // The hub cuts it once the time is up: no answer (a refusal would have one), nothing left
    // behind.
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(socket.readAll(), QByteArray());
    QTRY_COMPARE(server->waitingCount(), 0);
    QTRY_COMPARE(server->findChildren<QTcpSocket*>().size(), 0);
    QCOMPARE(server->clientCount(), 0);
}

void TestHandshakeGate::refusalsAreLoggedOncePerAddressAndMinute()
{
    HandshakeRules rules;
    rules.token = token;
    server->setHandshakeRules(rules);
    QVERIFY(start());
    bool closed = false;
    // Three refusals with the same address and reason must give one line. The test does not move
    // the clock, so it relies on the three attempts falling within one minute.
    for (int i = 0; i < 3; ++i) {
        exchange(head("/?app=NewApp&token=nope"), &closed);
        QVERIFY(closed);
    }
    QCOMPARE(transportLog->count(), 1);
    QCOMPARE(transportLog->at(0).at(0).toString(),
             QStringLiteral("Connection refused from 127.0.0.1: pairing token wrong"));
}

void TestHandshakeGate::newTokenKeepsConnectedClients()
{
    HandshakeRules rules;
    rules.token = token;
    server->setHandshakeRules(rules);
    QVERIFY(start());
    // arg(port) fills %1 and leaves %2 open, which the later url.arg() calls then fill with one
    // token or the other.
    const QString url = QStringLiteral("ws://127.0.0.1:%1/?app=NewApp&token=%2").arg(port);
    auto early = connectClient(url.arg(QString::fromLatin1(token.text())));
    QVERIFY(early);

    const PairingToken renewed = PairingToken::generate();
    // With equal tokens the refusal expected below could not happen.
    QVERIFY(renewed.text() != token.text());
    rules.token = renewed;
    // The rules are swapped while the hub is running and hold for handshakes from here on; the
    // early client has its handshake behind it.
    server->setHandshakeRules(rules);

    bool closed = false;
    const QByteArray answer = exchange(head("/?app=NewApp&token=" + token.text()), &closed);
    QVERIFY2(answer.startsWith("HTTP/1.1 403 "), answer.constData());
    auto late = connectClient(url.arg(QString::fromLatin1(renewed.text())));
    QVERIFY(late);

    QSignalSpy frames(early.get(), &QWebSocket::textMessageReceived);
    early->sendTextMessage(listApps);
    QTRY_COMPARE(frames.count(), 1);
    // The early and the late client; the refused attempt in between adds none.
    QCOMPARE(server->clientCount(), 2);
}

void TestHandshakeGate::foreignOriginIsRefusedOwnPasses()
{
    QVERIFY(start()); // default mode: no token, no origin allowed by name
    bool closed = false;
    QByteArray answer = exchange(head("/?app=NewApp", "Origin: https://example.com\r\n"),
                                 &closed);
    QVERIFY2(answer.startsWith("HTTP/1.1 403 "), answer.constData());
    QCOMPARE(transportLog->count(), 1);
    QCOMPARE(transportLog->at(0).at(0).toString(),
             QStringLiteral("Connection refused from 127.0.0.1: origin not allowed"));

    // A page served from this machine passes without being named, although its port 8000 is not
    // the hub's.
    answer = exchange(head("/?app=NewApp", "Origin: http://localhost:8000\r\n"), &closed);
    QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.constData());

    HandshakeRules rules;
    // The origin refused above passes once it is listed, with no restart in between.
    rules.allowedOrigins = QStringList{QStringLiteral("https://example.com")};
    server->setHandshakeRules(rules);
    answer = exchange(head("/?app=NewApp", "Origin: https://example.com\r\n"), &closed);
    QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.constData());
}

bool TestHandshakeGate::makeCertificate(const QTemporaryDir& dir)
{
    QProcess openssl;
    // The program must be found on the search path. The -nodes option leaves the key without a
    // pass phrase, which readTlsFiles() requires, and two days of validity outlast a test run.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                   dir.filePath(QStringLiteral("cert.pem"))});
    // A program that cannot be started also ends up here as false, so the tests using this fail
    // and are not skipped.
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
           && openssl.exitCode() == 0;
}

void TestHandshakeGate::tlsFilesThatCannotBeRead_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");

    // The %1 stands for the temporary directory, whose path is known only when the test runs.
    QTest::newRow("no certificate file") << "missing.pem" << "key.pem"
                                         << "cannot read the TLS certificate '%1/missing.pem'";
    QTest::newRow("certificate not PEM") << "junk.pem" << "key.pem"
                                         << "the TLS certificate '%1/junk.pem' holds no PEM "
                                            "certificate";
    QTest::newRow("no key file") << "cert.pem" << "missing.pem"
                                 << "cannot read the TLS key '%1/missing.pem'";
    // The file is readable and proper PEM, but it contains a certificate and no private key, so a
    // check for PEM alone would not do.
    QTest::newRow("key is the certificate") << "cert.pem" << "cert.pem"
                                            << "the TLS key '%1/cert.pem' holds no PEM private "
                                               "key without a pass phrase";
    // An empty error text marks the row in which reading must succeed.
    QTest::newRow("both readable") << "cert.pem" << "key.pem" << "";
}

void TestHandshakeGate::tlsFilesThatCannotBeRead()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(makeCertificate(dir));
    QFile junk(dir.filePath(QStringLiteral("junk.pem")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a certificate\n");
    junk.close();

    QString readError;
    const QSslConfiguration tls =
        readTlsFiles(dir.filePath(certificate), dir.filePath(key), &readError);
    if (error.isEmpty())
        QCOMPARE(readError, QString());
    else
        QVERIFY2(readError.startsWith(error.arg(dir.path())), qPrintable(readError));
    // Certificate and key come together or not at all: with a good certificate and a missing key
    // the configuration must still carry neither.
    QCOMPARE(tls.localCertificate().isNull(), !error.isEmpty());
    QCOMPARE(tls.privateKey().isNull(), !error.isEmpty());
}

void TestHandshakeGate::wssCarriesFrames()
{
    QTemporaryDir dir;
    QVERIFY(makeCertificate(dir));
    QString error;
    const QSslConfiguration tls = readTlsFiles(dir.filePath(QStringLiteral("cert.pem")),
                                               dir.filePath(QStringLiteral("key.pem")), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // TLS and rules are both in place before the port opens, so the first connection already meets
    // them.
    server->setTls(tls);
    HandshakeRules rules;
    rules.token = token;
    server->setHandshakeRules(rules);
    QVERIFY(start());

    // Plain ws:// to a wss:// hub never gets in.
    QWebSocket plain;
    // connectClient() reports only success or null; here the test must also see the connection
    // end, so it watches both signals itself.
    QSignalSpy plainConnected(&plain, &QWebSocket::connected);
    QSignalSpy plainClosed(&plain, &QWebSocket::disconnected);
    plain.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/?app=NewApp&token=%2")
                        .arg(port)
                        .arg(QString::fromLatin1(token.text()))));
    // Allows 15 seconds instead of the usual five for the failed attempt to end.
    QTRY_COMPARE_WITH_TIMEOUT(plainClosed.count(), 1, 15000);
    QCOMPARE(plainConnected.count(), 0);

    auto client = connectClient(QStringLiteral("wss://127.0.0.1:%1/?app=NewApp&token=%2")
                                    .arg(port)
                                    .arg(QString::fromLatin1(token.text())));
    QVERIFY(client);
    QSignalSpy frames(client.get(), &QWebSocket::textMessageReceived);
    client->sendTextMessage(listApps);
    QTRY_COMPARE(frames.count(), 1);
    QVERIFY(frames.at(0).at(0).toString().contains(QLatin1String("result_ok")));
    // connectClient() accepts whatever certificate it meets, so this comparison is what ties the
    // encrypted link to the file the hub was given.
    QCOMPARE(client->sslConfiguration().peerCertificate(), tls.localCertificate());
}

// Sockets, timers and processEvents() need an application object; this main supplies a
// QCoreApplication, so no display is required.
QTEST_GUILESS_MAIN(TestHandshakeGate)
#include "tst_handshakegate.moc"
