/*
 * Runs a WebSocketServer on a real RelayCore and checks starting and stopping, the delivery of
 * frames and the release of sockets with QWebSocket clients. Each test gets a new core and server
 * from init(); start() then listens and stores the port that connectClient() needs. Server and
 * clients share one thread, so frames and closures travel only while the event loop turns, which
 * happens inside the waiting macros and the spies' wait().
 */
#include "relay/relaycore.h"
#include "relay/websocketserver.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>
#include <QtTest>

#include <memory>

// The transport with a real core, both in the test's thread, on a port the system picks.
class TestWebSocketServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after each test function, and for a table-driven
    // test around each row, so no server outlives its test.
    void init();
    void cleanup();
    void startStopRestart();
    void restartReportsItsOutcome();
    void stopClosesEveryClientWithNormalClosure();
    void failedListenIsReportedAndRefusesRestart();
    void framesTravelBothWays();
    void nonMembersReceiveNoGroupMessages();
    void framesOfOnePassArriveWholeAndInOrder();
    void socketsAreReleasedOnDisconnect_data();
    void socketsAreReleasedOnDisconnect();

private:
    bool start();
    std::unique_ptr<QWebSocket> connectClient();

    // The server is given a bare pointer to the core, so the core has to live longer. Declared
    // first, it is also destroyed last.
    std::unique_ptr<RelayCore> core;
    std::unique_ptr<WebSocketServer> server;
    std::unique_ptr<QSignalSpy> coreLog;
    std::unique_ptr<QSignalSpy> transportLog;
    // Stays 0 until a server listens. A test that starts the server without start() has to set it
    // before calling connectClient().
    quint16 port = 0;
};

void TestWebSocketServer::init()
{
    core = std::make_unique<RelayCore>();
    server = std::make_unique<WebSocketServer>(core.get());
    // The spies are attached before a test can start the server, so lines logged during the start
    // are caught as well.
    coreLog = std::make_unique<QSignalSpy>(core.get(), &RelayCore::logLine);
    transportLog = std::make_unique<QSignalSpy>(server.get(), &WebSocketServer::logLine);
    port = 0;
}

void TestWebSocketServer::cleanup()
{
    // The server goes first because it was built on a pointer to the core.
    server.reset();
    core.reset();
    // Objects handed to deleteLater() are deleted only when such events are delivered. Doing it
    // here keeps them from lingering into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool TestWebSocketServer::start()
{
    // A true result only says that a start is in effect, and a failed listen gives it too, so
    // isRunning() has to be asked as well. Port 0 lets the system choose a free one.
    if (!server->startServer(QString(), 0) || !server->isRunning())
        return false;
    port = server->serverPort();
    return port != 0;
}

std::unique_ptr<QWebSocket> TestWebSocketServer::connectClient()
{
    auto client = std::make_unique<QWebSocket>();
    // The spy exists before open(), so the signal cannot be missed. Its wait() turns the loop,
    // which also lets the server in this thread accept; after five seconds without a connection
    // the result is null.
    QSignalSpy connected(client.get(), &QWebSocket::connected);
    client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!connected.wait(5000))
        return nullptr;
    return client;
}

void TestWebSocketServer::startStopRestart()
{
    QVERIFY(!server->stopServer()); // nothing to stop
    QCOMPARE(server->serverPort(), quint16(0));
    // The address is from a range reserved for documentation, and the start still has to succeed
    // with it.
    QVERIFY(server->startServer(QStringLiteral("192.0.2.2"), 0));
    QVERIFY(server->isRunning());
    QVERIFY(server->serverPort() != 0);
    QVERIFY(!server->startServer(QStringLiteral("192.0.2.2"), 0)); // a start is in effect
    QVERIFY(server->stopServer());
    QVERIFY(!server->isRunning());
    QCOMPARE(server->serverPort(), quint16(0));
    QVERIFY(!server->stopServer());

    QVERIFY(start());
    auto client = connectClient();
    QVERIFY2(client, "the restarted server listens again");
}

void TestWebSocketServer::restartReportsItsOutcome()
{
    QSignalSpy outcome(server.get(), &WebSocketServer::serverStarted);
    // With nothing running, a restart is simply a start. It bypasses start(), so the port is
    // fetched by hand below.
    server->restartServer(QString(), 0);
    QVERIFY(server->isRunning());
    port = server->serverPort();
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy closed(client.get(), &QWebSocket::disconnected);

    // Pressing Start again while listening stops first, so the old clients are closed.
    server->restartServer(QString(), 0);
    QVERIFY(server->isRunning());
    // Each restart reports once, and the second report is already there when restartServer()
    // returns, as the loop has not turned since.
    QCOMPARE(outcome.count(), 2);
    QCOMPARE(outcome.at(0).at(0).toBool(), true);
    QCOMPARE(outcome.at(1).at(0).toBool(), true);
    QTRY_COMPARE(closed.count(), 1);
}

void TestWebSocketServer::stopClosesEveryClientWithNormalClosure()
{
    QVERIFY(start());
    auto first = connectClient();
    auto second = connectClient();
    QVERIFY(first && second);
    // Waits until the core has logged both connections, so that the server knows both clients
    // before the test goes on.
    QTRY_COMPARE(coreLog->count(), 2);
    QCOMPARE(coreLog->at(0).at(0).toString(), QStringLiteral(" socket connect: \r\n"));

    // Members hear each other leave: the last accepted goes first.
    first->sendTextMessage(R"({"type":"cmd","id":"1","value":"register_app/DEV/M1/S1"})");
    // Attaching the spy after sending loses nothing: the reply cannot arrive before the loop turns
    // in the next line.
    QSignalSpy firstFrames(first.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(firstFrames.count(), 1);
    // The pattern relies on the hub's layout with a blank after the colon. Without a match the
    // capture is empty, and the check of the prefix below fails.
    const QString appId = QRegularExpression(QStringLiteral("\"value\": \"([^\"]*)\""))
                              .match(firstFrames.at(0).at(0).toString())
                              .captured(1);
    QVERIFY(appId.startsWith(QLatin1String("DEV_")));
    second->sendTextMessage(QStringLiteral(R"({"type":"cmd","id":"2","value":"join_app/%1/DEV/M2/S2"})")
                                .arg(appId));
    QTRY_COMPARE(firstFrames.count(), 2); // the member_online notice

    QSignalSpy firstClosed(first.get(), &QWebSocket::disconnected);
    QSignalSpy secondClosed(second.get(), &QWebSocket::disconnected);
    QVERIFY(server->stopServer());
    // The server forgets its clients within stopServer(), while the clients learn of the closure
    // only once the loop turns, hence the waiting below.
    QCOMPARE(server->clientCount(), 0);
    QTRY_COMPARE(firstClosed.count(), 1);
    QTRY_COMPARE(secondClosed.count(), 1);
    QCOMPARE(first->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QCOMPARE(second->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    // The three frames are the reply to registering, member_online and member_offline. Were the
    // first client closed before the second, it would miss the last one and count two.
    QCOMPARE(firstFrames.count(), 3);
    QCOMPARE(firstFrames.at(2).at(0).toString(),
             RelayCore::makeTypeValueMessage(QStringLiteral("member_offline"),
                                             QStringLiteral("DEV|M2|S2")));
}

void TestWebSocketServer::failedListenIsReportedAndRefusesRestart()
{
    // Holds its port until the end of the test, so the listen on the same port has to fail.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    const quint16 taken = squatter.serverPort();

    QVERIFY(server->startServer(QString(), taken)); // true only means a start is in effect
    QCOMPARE(transportLog->count(), 1);
    const QString line = transportLog->at(0).at(0).toString();
    // Only the beginning is compared; the reason after the colon is left open.
    QVERIFY2(line.startsWith(QStringLiteral("Server cannot listen on port %1: ").arg(taken)),
             qPrintable(line));
    QVERIFY(!server->isRunning());
    QVERIFY(!server->startServer(QString(), taken)); // refused until stopped
    // The failed start has to be cleared by a stop, which returns true although nothing was
    // listening. After that, start() succeeds on another port while the first is still held.
    QVERIFY(server->stopServer());
    QVERIFY(start());
}

void TestWebSocketServer::framesTravelBothWays()
{
    QVERIFY(start());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy frames(client.get(), &QWebSocket::textMessageReceived);
    // The é in the id checks that text outside ASCII survives both directions and comes back
    // unescaped.
    client->sendTextMessage(R"({"type":"cmd","id":"é1","value":"list_app"})");
    QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(frames.at(0).at(0).toString(),
             QStringLiteral("{\n    \"id\": \"é1\",\n    \"type\": \"result_ok\",\n"
                            "    \"value\": [\n    ]\n}\n"));
}

void TestWebSocketServer::nonMembersReceiveNoGroupMessages()
{
    QVERIFY(start());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);

    // Neither an empty group name nor a group nobody has joined may reach a client that is only
    // connected.
    core->broadcastMessage(QString(), QStringLiteral("beep"), QStringLiteral("1"));
    core->broadcastMessage(QStringLiteral("RQ_1"), QStringLiteral("beep"), QStringLiteral("2"));
    QCOMPARE(coreLog->last().at(0).toString(),
             QStringLiteral("App: RQ_1 => {\n    \"type\": \"beep\",\n    \"value\": \"2\"\n}\n"));
    client->sendBinaryMessage(QByteArray("\x01\x02", 2)); // binary frames are ignored
    // A command sent after them is answered; nothing came before its reply.
    client->sendTextMessage(R"({"type":"cmd","id":"p","value":"list_app"})");
    // Frames on one connection keep their order, so the reply acts as a barrier: a group message
    // sent earlier would have arrived first and been counted.
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(received.at(0).at(0).toString().contains(QLatin1String("\"id\": \"p\"")));
}

// Frames sent to one client without the loop turning in between share its write buffer;
// they all arrive, in order, and a stop right after them closes only behind the last one.
void TestWebSocketServer::framesOfOnePassArriveWholeAndInOrder()
{
    QVERIFY(start());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);
    client->sendTextMessage(R"({"type":"cmd","id":"1","value":"register_app/DEV/M/S"})");
    QTRY_COMPARE(received.count(), 1);
    const QString appId = QRegularExpression(QStringLiteral("\"value\": \"([^\"]*)\""))
                              .match(received.at(0).at(0).toString())
                              .captured(1);
    QVERIFY(appId.startsWith(QLatin1String("DEV_")));

    QStringList sent;
    // The padding runs from 0 to 240 characters, so sizes fall on both sides of the 125 bytes a
    // short WebSocket header can describe: frame 2 has 88 characters, frame 3 has 128.
    for (int i = 0; i < 200; ++i)
        sent.append(QStringLiteral("frame %1 ").arg(i) + QString(i % 7 * 40, QLatin1Char('x')));
    for (const QString& text : qAsConst(sent))
        core->sendToApp(appId, text);
    QSignalSpy closed(client.get(), &QWebSocket::disconnected);
    // Called before the loop has turned since the 200 frames were sent, so the closure has to
    // queue up behind them.
    QVERIFY(server->stopServer());
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(client->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QStringList got;
    // Starts at 1 because entry 0 is the reply to registering. The comparison of the whole lists
    // then shows a lost, merged or swapped frame.
    for (int i = 1; i < received.count(); ++i)
        got.append(received.at(i).at(0).toString());
    QCOMPARE(got, sent);
}

void TestWebSocketServer::socketsAreReleasedOnDisconnect_data()
{
    QTest::addColumn<QString>("first");
    // An empty string means that no frame is sent, so the client leaves without having joined a
    // group.
    QTest::newRow("never a member") << QString();
    QTest::newRow("a member") << R"({"type":"cmd","id":"1","value":"register_app/DEV/M/S"})";
}

void TestWebSocketServer::socketsAreReleasedOnDisconnect()
{
    QFETCH(QString, first);
    QVERIFY(start());
    for (int i = 0; i < 20; ++i) {
        auto client = connectClient();
        QVERIFY(client);
        // The client can see its connection before the server has counted it, so the count is
        // awaited. Exactly 1 also shows that no earlier round left a socket behind.
        QTRY_COMPARE(server->clientCount(), 1);
        if (!first.isEmpty()) {
            QSignalSpy reply(client.get(), &QWebSocket::textMessageReceived);
            client->sendTextMessage(first);
            // Waiting for the reply makes sure the client has registered before it closes;
            // otherwise this row could end up testing the same as the other one.
            QVERIFY(reply.wait(5000));
        }
        client->close();
        QTRY_COMPARE(server->clientCount(), 0); // connect/disconnect churn cannot grow memory
    }
}

// Sockets and timers need an event loop, so this test creates a QCoreApplication, but no GUI.
QTEST_GUILESS_MAIN(TestWebSocketServer)
#include "tst_websocketserver.moc"
