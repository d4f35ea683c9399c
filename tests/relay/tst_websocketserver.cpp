#include "app/windowlink.h"
#include "relay/websocketserver.h"

#include <QTcpServer>
#include <QWebSocket>
#include <QtTest>

#include <memory>

class TestWebSocketServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void startStopRestart();
    void isRunningFollowsTheListener();
    void stopClosesEveryClientWithNormalClosure();
    void failedListenIsReportedAndRefusesRestart();
    void nonMembersReceiveNoGroupMessages();
    void nonMemberSocketsAreReleasedOnDisconnect();

private:
    static quint16 freePort();
    std::unique_ptr<QWebSocket> connectClient();

    std::unique_ptr<WebSocketServer> server;
    std::unique_ptr<QSignalSpy> windowLog;
    quint16 port = 0;
};

quint16 TestWebSocketServer::freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void TestWebSocketServer::init()
{
    server = std::make_unique<WebSocketServer>();
    windowLog = std::make_unique<QSignalSpy>(WindowLink::instance(), &WindowLink::_sendMessage);
    port = freePort();
}

void TestWebSocketServer::cleanup()
{
    server.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::unique_ptr<QWebSocket> TestWebSocketServer::connectClient()
{
    auto client = std::make_unique<QWebSocket>();
    QSignalSpy connected(client.get(), &QWebSocket::connected);
    client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!connected.wait(5000))
        return nullptr;
    return client;
}

void TestWebSocketServer::startStopRestart()
{
    QVERIFY(!server->stopServer()); // nothing to stop
    QVERIFY(server->startServer(QStringLiteral("192.0.2.2"), port));
    QVERIFY(!server->startServer(QStringLiteral("192.0.2.2"), port)); // a thread exists
    QTRY_VERIFY(server->isRunning());
    QVERIFY(server->stopServer());
    QVERIFY(!server->isRunning());
    QVERIFY(!server->stopServer());

    QVERIFY(server->startServer(QString(), port));
    QTRY_VERIFY(server->isRunning());
    auto client = connectClient();
    QVERIFY2(client, "the restarted server listens on the port again");
}

void TestWebSocketServer::isRunningFollowsTheListener()
{
    QVERIFY(!server->isRunning());
    QVERIFY(server->startServer(QString(), port));
    QTRY_VERIFY(server->isRunning());
    server->stopServer();
    QVERIFY(!server->isRunning());
}

void TestWebSocketServer::stopClosesEveryClientWithNormalClosure()
{
    QVERIFY(server->startServer(QString(), port));
    QTRY_VERIFY(server->isRunning());
    auto first = connectClient();
    auto second = connectClient();
    QVERIFY(first && second);
    QTRY_COMPARE(windowLog->count(), 2);
    QCOMPARE(windowLog->at(0).at(0).toString(), QStringLiteral(" socket connect: \r\n"));

    QSignalSpy firstClosed(first.get(), &QWebSocket::disconnected);
    QSignalSpy secondClosed(second.get(), &QWebSocket::disconnected);
    QVERIFY(server->stopServer());
    QTRY_COMPARE(firstClosed.count(), 1);
    QTRY_COMPARE(secondClosed.count(), 1);
    QCOMPARE(first->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QCOMPARE(second->closeCode(), QWebSocketProtocol::CloseCodeNormal);
}

void TestWebSocketServer::failedListenIsReportedAndRefusesRestart()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, port));

    QVERIFY(server->startServer(QString(), port)); // true only means a thread was started
    QTRY_COMPARE(windowLog->count(), 1);
    const QString line = windowLog->at(0).at(0).toString();
    QVERIFY2(line.contains(QString::number(port)), qPrintable(line));
    QVERIFY(!server->isRunning());
    QVERIFY(!server->startServer(QString(), port)); // the idle thread still exists
    QVERIFY(server->stopServer());
}

void TestWebSocketServer::nonMembersReceiveNoGroupMessages()
{
    QVERIFY(server->startServer(QString(), port));
    QTRY_VERIFY(server->isRunning());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);

    server->broadcastMessage(QString(), QStringLiteral("beep"), QStringLiteral("1"));
    server->broadcastMessage(QStringLiteral("RQ_1"), QStringLiteral("beep"), QStringLiteral("2"));
    const QString expected = QStringLiteral("App: RQ_1 => {\n    \"type\": \"beep\",\n"
                                            "    \"value\": \"2\"\n}\n");
    QTRY_VERIFY(std::any_of(windowLog->cbegin(), windowLog->cend(), [&](const QVariantList& args) {
        return args.at(0).toString() == expected;
    }));
    client->sendBinaryMessage(QByteArray("\x01\x02", 2)); // binary frames are ignored
    QTest::qWait(100);
    QCOMPARE(received.count(), 0);
}

void TestWebSocketServer::nonMemberSocketsAreReleasedOnDisconnect()
{
    QVERIFY(server->startServer(QString(), port));
    QTRY_VERIFY(server->isRunning());
    for (int i = 0; i < 20; ++i) {
        auto client = connectClient();
        QVERIFY(client);
        QTRY_COMPARE(server->clientCount(), 1);
        client->close();
        QTRY_COMPARE(server->clientCount(), 0); // connect/disconnect churn cannot grow memory
    }
}

QTEST_GUILESS_MAIN(TestWebSocketServer)
#include "tst_websocketserver.moc"
