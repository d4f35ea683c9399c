#include "lsl/pushthreads.h"
#include "relay/relaycore.h"
#include "net/relaytransport.h"
#include "net/relaythread.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <utility>

// The transport with a real core, both in the test's thread, on a port the system picks.
class TestRelayTransport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void startStopRestart();
    void restartReportsItsOutcome();
    void stopClosesEveryClientGoingAway();
    void failedListenIsReportedAndRefusesRestart();
    void framesTravelBothWays();
    void nonMembersReceiveNoGroupMessages();
    void framesOfOnePassArriveWholeAndInOrder();
    void socketsAreReleasedOnDisconnect_data();
    void socketsAreReleasedOnDisconnect();
    void incomingSizeIsBounded_data();
    void incomingSizeIsBounded();
    void connectionsAreBounded();
    void clientThatDoesNotReadIsDropped_data();
    void clientThatDoesNotReadIsDropped();
    void stopInTheRelayThreadReleasesEveryDevice_data();
    void stopInTheRelayThreadReleasesEveryDevice();

private:
    bool start();
    // A new transport with these limits, started.
    bool startWith(const RelayLimits& limits);
    std::unique_ptr<QWebSocket> connectClient();
    // Registers owner as DEV|M1|S1; its application id, or an empty text.
    QString registerOwner(QWebSocket& owner);
    // A raw client that joins appId as DEV|MS|SS with tiny receive buffers, then never reads.
    std::unique_ptr<QTcpSocket> joinWithoutReading(const QString& appId);

    std::unique_ptr<RelayCore> core;
    std::unique_ptr<RelayTransport> server;
    std::unique_ptr<QSignalSpy> coreLog;
    std::unique_ptr<QSignalSpy> transportLog;
    quint16 port = 0;
};

void TestRelayTransport::init()
{
    core = std::make_unique<RelayCore>();
    server = std::make_unique<RelayTransport>(core.get());
    coreLog = std::make_unique<QSignalSpy>(core.get(), &RelayCore::logLine);
    transportLog = std::make_unique<QSignalSpy>(server.get(), &RelayTransport::logLine);
    port = 0;
}

void TestRelayTransport::cleanup()
{
    server.reset();
    core.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool TestRelayTransport::startWith(const RelayLimits& limits)
{
    transportLog.reset();
    server = std::make_unique<RelayTransport>(core.get(), limits);
    transportLog = std::make_unique<QSignalSpy>(server.get(), &RelayTransport::logLine);
    return start();
}

bool TestRelayTransport::start()
{
    if (!server->startServer(QString(), 0) || !server->isRunning())
        return false;
    port = server->serverPort();
    return port != 0;
}

// The "value" of a reply: the new application id of a registration's result_ok.
static QString valueOf(const QString& reply)
{
    return QRegularExpression(QStringLiteral("\"value\": \"([^\"]*)\"")).match(reply).captured(1);
}

std::unique_ptr<QWebSocket> TestRelayTransport::connectClient()
{
    auto client = std::make_unique<QWebSocket>();
    QSignalSpy connected(client.get(), &QWebSocket::connected);
    client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!connected.wait(5000))
        return nullptr;
    return client;
}

QString TestRelayTransport::registerOwner(QWebSocket& owner)
{
    QSignalSpy frames(&owner, &QWebSocket::textMessageReceived);
    owner.sendTextMessage(R"({"type":"cmd","id":"1","value":"register_app/DEV/M1/S1"})");
    if (!frames.wait(5000))
        return QString();
    return valueOf(frames.at(0).at(0).toString());
}

std::unique_ptr<QTcpSocket> TestRelayTransport::joinWithoutReading(const QString& appId)
{
    auto stuck = std::make_unique<QTcpSocket>();
    stuck->setReadBufferSize(4096);
    stuck->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stuck->connectToHost(QHostAddress::LocalHost, port);
    if (!stuck->waitForConnected(5000))
        return nullptr;
    stuck->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    // As a client must, it sends its first frame only after the hub's 101 (the hub's WebSocket
    // layer does not keep frames that arrive before it answers).
    QByteArray answer;
    if (!QTest::qWaitFor([&] { return (answer += stuck->readAll()).contains("\r\n\r\n"); },
                         5000)
        || !answer.startsWith("HTTP/1.1 101"))
        return nullptr;
    const QByteArray join =
        QStringLiteral(R"({"type":"cmd","id":"j","value":"join_app/%1/DEV/MS/SS"})")
            .arg(appId)
            .toUtf8();
    QByteArray frame("\x81", 1); // a final text frame, masked with an all-zero key
    frame.append(char(0x80 | join.size()));
    frame.append(4, '\0');
    frame.append(join);
    stuck->write(frame);
    return stuck;
}

void TestRelayTransport::startStopRestart()
{
    QVERIFY(!server->stopServer()); // nothing to stop
    QCOMPARE(server->serverPort(), quint16(0));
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

void TestRelayTransport::restartReportsItsOutcome()
{
    QSignalSpy outcome(server.get(), &RelayTransport::serverStarted);
    server->restartServer(QString(), 0);
    QVERIFY(server->isRunning());
    port = server->serverPort();
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy closed(client.get(), &QWebSocket::disconnected);

    // Pressing Start again while listening stops first, so the old clients are closed.
    server->restartServer(QString(), 0);
    QVERIFY(server->isRunning());
    QCOMPARE(outcome.count(), 2);
    QCOMPARE(outcome.at(0).at(0).toBool(), true);
    QCOMPARE(outcome.at(1).at(0).toBool(), true);
    QTRY_COMPARE(closed.count(), 1);
}

void TestRelayTransport::stopClosesEveryClientGoingAway()
{
    QVERIFY(start());
    auto first = connectClient();
    auto second = connectClient();
    QVERIFY(first && second);
    QTRY_COMPARE(coreLog->count(), 2);
    QCOMPARE(coreLog->at(0).at(0).toString(), QStringLiteral(" socket connect: \r\n"));

    // Members hear each other leave: the last accepted goes first.
    first->sendTextMessage(R"({"type":"cmd","id":"1","value":"register_app/DEV/M1/S1"})");
    QSignalSpy firstFrames(first.get(), &QWebSocket::textMessageReceived);
    QTRY_COMPARE(firstFrames.count(), 1);
    const QString appId = valueOf(firstFrames.at(0).at(0).toString());
    QVERIFY(appId.startsWith(QLatin1String("DEV_")));
    second->sendTextMessage(
        QStringLiteral(R"({"type":"cmd","id":"2","value":"join_app/%1/DEV/M2/S2"})").arg(appId));
    QTRY_COMPARE(firstFrames.count(), 2); // the member_online notice

    QSignalSpy firstClosed(first.get(), &QWebSocket::disconnected);
    QSignalSpy secondClosed(second.get(), &QWebSocket::disconnected);
    QVERIFY(server->stopServer());
    QCOMPARE(server->clientCount(), 0);
    QTRY_COMPARE(firstClosed.count(), 1);
    QTRY_COMPARE(secondClosed.count(), 1);
    QCOMPARE(first->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QCOMPARE(second->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QCOMPARE(firstFrames.count(), 3);
    QCOMPARE(firstFrames.at(2).at(0).toString(),
             RelayCore::makeTypeValueMessage(QStringLiteral("member_offline"),
                                             QStringLiteral("DEV|M2|S2")));
}

void TestRelayTransport::failedListenIsReportedAndRefusesRestart()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    const quint16 taken = squatter.serverPort();

    QVERIFY(server->startServer(QString(), taken)); // true only means a start is in effect
    QCOMPARE(transportLog->count(), 1);
    const QString line = transportLog->at(0).at(0).toString();
    QVERIFY2(line.startsWith(QStringLiteral("Server cannot listen on port %1: ").arg(taken)),
             qPrintable(line));
    QVERIFY(!server->isRunning());
    QVERIFY(!server->startServer(QString(), taken)); // refused until stopped
    QVERIFY(server->stopServer());
    QVERIFY(start());
}

void TestRelayTransport::framesTravelBothWays()
{
    QVERIFY(start());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy frames(client.get(), &QWebSocket::textMessageReceived);
    client->sendTextMessage(R"({"type":"cmd","id":"é1","value":"list_app"})");
    QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(frames.at(0).at(0).toString(),
             QStringLiteral("{\n    \"id\": \"é1\",\n    \"type\": \"result_ok\",\n"
                            "    \"value\": [\n    ]\n}\n"));
}

void TestRelayTransport::nonMembersReceiveNoGroupMessages()
{
    QVERIFY(start());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);

    core->broadcastMessage(QString(), QStringLiteral("beep"), QStringLiteral("1"));
    core->broadcastMessage(QStringLiteral("RQ_1"), QStringLiteral("beep"), QStringLiteral("2"));
    QCOMPARE(coreLog->last().at(0).toString(),
             QStringLiteral("App: RQ_1 => {\n    \"type\": \"beep\",\n    \"value\": \"2\"\n}\n"));
    client->sendBinaryMessage(QByteArray("\x01\x02", 2)); // binary frames are ignored
    // A command sent after them is answered; nothing came before its reply.
    client->sendTextMessage(R"({"type":"cmd","id":"p","value":"list_app"})");
    QTRY_COMPARE(received.count(), 1);
    QVERIFY(received.at(0).at(0).toString().contains(QLatin1String("\"id\": \"p\"")));
}

// Frames sent to one client without the loop turning in between share its write buffer;
// they all arrive, in order, and a stop right after them closes (going away) only behind the
// last one.
void TestRelayTransport::framesOfOnePassArriveWholeAndInOrder()
{
    QVERIFY(start());
    auto client = connectClient();
    QVERIFY(client);
    QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);
    client->sendTextMessage(R"({"type":"cmd","id":"1","value":"register_app/DEV/M/S"})");
    QTRY_COMPARE(received.count(), 1);
    const QString appId = valueOf(received.at(0).at(0).toString());
    QVERIFY(appId.startsWith(QLatin1String("DEV_")));

    QStringList sent;
    for (int i = 0; i < 200; ++i)
        sent.append(QStringLiteral("frame %1 ").arg(i) + QString(i % 7 * 40, QLatin1Char('x')));
    for (const QString& text : std::as_const(sent))
        core->sendToApp(appId, text);
    QSignalSpy closed(client.get(), &QWebSocket::disconnected);
    QVERIFY(server->stopServer());
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(client->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QStringList got;
    for (int i = 1; i < received.count(); ++i)
        got.append(received.at(i).at(0).toString());
    QCOMPARE(got, sent);
}

void TestRelayTransport::socketsAreReleasedOnDisconnect_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("never a member") << QString();
    QTest::newRow("a member") << R"({"type":"cmd","id":"1","value":"register_app/DEV/M/S"})";
}

void TestRelayTransport::socketsAreReleasedOnDisconnect()
{
    QFETCH(QString, first);
    QVERIFY(start());
    for (int i = 0; i < 20; ++i) {
        auto client = connectClient();
        QVERIFY(client);
        QTRY_COMPARE(server->clientCount(), 1);
        if (!first.isEmpty()) {
            QSignalSpy reply(client.get(), &QWebSocket::textMessageReceived);
            client->sendTextMessage(first);
            QVERIFY(reply.wait(5000));
        }
        client->close();
        QTRY_COMPARE(server->clientCount(), 0); // connect/disconnect churn cannot grow memory
    }
}

void TestRelayTransport::incomingSizeIsBounded_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("frameSize"); // the client's outgoing frame size; 0: one frame
    QTest::addColumn<bool>("binary");
    QTest::addColumn<bool>("refused");
    // The server takes frames of up to 1024 bytes and messages of up to 4096.
    QTest::newRow("frame at the limit") << 1024 << 0 << false << false;
    QTest::newRow("frame past the limit") << 1025 << 0 << false << true;
    QTest::newRow("binary frame past the limit") << 1025 << 0 << true << true;
    QTest::newRow("message at the limit in fragments") << 4096 << 512 << false << false;
    QTest::newRow("message past the limit in fragments") << 4097 << 512 << false << true;
    QTest::newRow("binary message past the limit") << 8192 << 1000 << true << true;
}

void TestRelayTransport::incomingSizeIsBounded()
{
    QFETCH(int, size);
    QFETCH(int, frameSize);
    QFETCH(bool, binary);
    QFETCH(bool, refused);
    RelayLimits limits;
    limits.maxFrameBytes = 1024;
    limits.maxMessageBytes = 4096;
    QVERIFY(startWith(limits));
    auto bystander = connectClient();
    auto client = connectClient();
    QVERIFY(bystander && client);
    if (frameSize > 0)
        client->setOutgoingFrameSize(quint64(frameSize));
    QSignalSpy closed(client.get(), &QWebSocket::disconnected);
    QSignalSpy frames(client.get(), &QWebSocket::textMessageReceived);

    if (binary)
        client->sendBinaryMessage(QByteArray(size, 'x'));
    else
        client->sendTextMessage(QString(size, QLatin1Char('x')));
    const QString probe = QStringLiteral(R"({"type":"cmd","id":"p","value":"list_app"})");
    client->sendTextMessage(probe);
    if (refused) {
        QTRY_COMPARE(closed.count(), 1);
        QCOMPARE(client->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        QCOMPARE(frames.count(), 0);
        QTRY_COMPARE(server->clientCount(), 1);
        QVERIFY(transportLog->count() >= 1);
        QVERIFY2(transportLog->last().at(0).toString().startsWith(
                     QLatin1String("Client closed with 1009: ")),
                 qPrintable(transportLog->last().at(0).toString()));
    } else {
        QTRY_COMPARE(frames.count(), 1);
        QCOMPARE(closed.count(), 0);
        QCOMPARE(transportLog->count(), 0);
    }
    // Everyone else is served as before.
    QSignalSpy answers(bystander.get(), &QWebSocket::textMessageReceived);
    bystander->sendTextMessage(probe);
    QTRY_COMPARE(answers.count(), 1);
}

void TestRelayTransport::connectionsAreBounded()
{
    RelayLimits limits;
    limits.maxConnections = 2;
    QVERIFY(startWith(limits));
    auto first = connectClient();
    auto second = connectClient();
    QVERIFY(first && second);
    QTRY_COMPARE(server->clientCount(), 2);

    auto third = std::make_unique<QWebSocket>();
    QSignalSpy closed(third.get(), &QWebSocket::disconnected);
    third->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    // Closed with 1013 (try again later) right after the handshake; Qt's client reads that
    // close frame as a protocol error, so its code is left to the end-to-end test.
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(server->clientCount(), 2);
    QCOMPARE(transportLog->count(), 1);
    QCOMPARE(transportLog->at(0).at(0).toString(),
             QStringLiteral("Connection refused: 2 clients connected"));
    QTRY_COMPARE(server->leavingCount(), 0); // the refused socket is released

    QSignalSpy secondClosed(second.get(), &QWebSocket::disconnected);
    second->close();
    QTRY_COMPARE(server->clientCount(), 1);
    auto fourth = connectClient();
    QVERIFY(fourth);
    QTRY_COMPARE(server->clientCount(), 2);
}

void TestRelayTransport::clientThatDoesNotReadIsDropped_data()
{
    QTest::addColumn<bool>("fromAMember");
    QTest::newRow("a member's frames to the reader") << true;
    QTest::newRow("the core's own messages to the group") << false;
}

// A raw client that joins and then never reads: its small receive buffers fill, the kernel's
// send queue on the hub's side fills, and the rest waits in the hub until the bound. The core
// hands its frames to the transport from inside its own calls; the reader is dropped during
// such a delivery, but the core hears of it only once its call has returned, so no delivery
// ever runs inside another one. When the core was serving a member's frame, it hears of the
// drop before that frame's handling is over; when it sent on its own, on the loop's next pass.
void TestRelayTransport::clientThatDoesNotReadIsDropped()
{
    QFETCH(bool, fromAMember);
    // Direct connections run in the order they were made: one made before the transport's and
    // one after it bracket every delivery, and count how deep deliveries nest.
    int depth = 0;
    int deepest = 0;
    server.reset();
    connect(core.get(), &RelayCore::sendText, core.get(),
            [&](ClientId, const QString&) { deepest = std::max(deepest, ++depth); });
    RelayLimits limits;
    limits.maxQueuedBytes = 64 << 10;
    QVERIFY(startWith(limits));
    connect(core.get(), &RelayCore::sendText, core.get(),
            [&](ClientId, const QString&) { --depth; });

    auto owner = connectClient();
    QVERIFY(owner);
    const QString appId = registerOwner(*owner);
    QVERIFY(!appId.isEmpty());
    QSignalSpy ownerFrames(owner.get(), &QWebSocket::textMessageReceived);
    const auto stuck = joinWithoutReading(appId);
    QVERIFY(stuck);
    QTRY_COMPARE(ownerFrames.count(), 1); // member_online
    QCOMPARE(core->counters().members.load(), 2);

    const QString big(16 << 10, QLatin1Char('v'));
    if (fromAMember) {
        // Frames relayed to the reader alone, a few at a time, each batch until the hub has
        // handled it or the reader is gone.
        const QString toReader =
            QStringLiteral(R"({"type":"data","target_type":"DEV","target":"SS","value":"%1"})")
                .arg(big);
        quint64 sent = core->counters().messagesReceived.load();
        for (int batch = 0; batch < 128 && server->clientCount() == 2; ++batch) {
            for (int i = 0; i < 8; ++i)
                owner->sendTextMessage(toReader);
            sent += 8;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return server->clientCount() < 2
                           || core->counters().messagesReceived.load() >= sent;
                },
                10000));
        }
        QCOMPARE(server->clientCount(), 1);
        // Told within the handling of the frame that found it slow.
        QCOMPARE(core->counters().members.load(), 1);
    } else {
        for (int i = 0; i < 1024 && server->clientCount() == 2; ++i) {
            core->broadcastMessage(appId, QStringLiteral("data"), big);
            if (server->clientCount() == 2)
                QCoreApplication::processEvents();
        }
        QCOMPARE(server->clientCount(), 1);
        // Dropped by the transport; the core's call has returned, and it hears on the next pass.
        QCOMPARE(core->counters().members.load(), 2);
        QTRY_COMPARE(core->counters().members.load(), 1);
    }
    QCOMPARE(deepest, 1);
    QCOMPARE(depth, 0);
    QVERIFY(std::any_of(transportLog->cbegin(), transportLog->cend(), [](const auto& line) {
        return line.at(0).toString().startsWith(QLatin1String("Client dropped: it does not read"));
    }));
    // The group hears it leave, and the owner still gets what is sent to it.
    QTRY_VERIFY(std::any_of(ownerFrames.cbegin(), ownerFrames.cend(), [](const auto& frame) {
        return frame.at(0).toString()
            == RelayCore::makeTypeValueMessage(QStringLiteral("member_offline"),
                                               QStringLiteral("DEV|MS|SS"));
    }));
    // Its queue goes with its connection, within the grace period.
    QTRY_COMPARE_WITH_TIMEOUT(server->leavingCount(), 0, 10000);
}

void TestRelayTransport::stopInTheRelayThreadReleasesEveryDevice_data()
{
    QTest::addColumn<QStringList>("deviceTypes");
    QTest::newRow("one RQ") << QStringList{"RQ"};
    QTest::newRow("RQ and KZRT, with a plain member") << QStringList{"RQ", "KZRT", "DEV"};
}

// The hub's stop: core and transport are released in the relay thread while device members
// are still connected, then the thread ends. Every bridge must be closed by then (its push
// thread ends); anything left to a deferred deletion in the relay thread would never run.
void TestRelayTransport::stopInTheRelayThreadReleasesEveryDevice()
{
    QFETCH(QStringList, deviceTypes);
    server.reset();
    core.reset();
    QTRY_COMPARE(PushThreads::live(), 0);

    auto* thread = new RelayThread;
    auto* relayCore = new RelayCore;
    auto* transport = new RelayTransport(relayCore);
    relayCore->moveToThread(thread);
    transport->moveToThread(thread);
    thread->start();
    quint16 relayPort = 0;
    QMetaObject::invokeMethod(
        transport,
        [transport, &relayPort] {
            transport->startServer(QString(), 0);
            relayPort = transport->serverPort();
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(relayPort != 0);
    port = relayPort;

    std::vector<std::unique_ptr<QWebSocket>> devices;
    for (int i = 0; i < deviceTypes.size(); ++i) {
        devices.push_back(connectClient());
        QVERIFY(devices.back());
        QSignalSpy reply(devices.back().get(), &QWebSocket::textMessageReceived);
        devices.back()->sendTextMessage(
            QStringLiteral(R"({"type":"cmd","id":"r","value":"register_app/%1/M/S%2"})")
                .arg(deviceTypes.at(i))
                .arg(i));
        QVERIFY(reply.wait(5000));
    }
    const int bridges = int(deviceTypes.size()) - int(deviceTypes.count(QStringLiteral("DEV")));
    QCOMPARE(PushThreads::live(), bridges);

    QSignalSpy closed(devices.front().get(), &QWebSocket::disconnected);
    QMetaObject::invokeMethod(
        transport,
        [transport, relayCore] {
            delete transport;
            delete relayCore;
        },
        Qt::BlockingQueuedConnection);
    thread->quit();
    QVERIFY(thread->wait(5000));
    delete thread;
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(devices.front()->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QTRY_COMPARE(PushThreads::live(), 0);
    // Their thread objects are released by this (the application's) thread.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_GUILESS_MAIN(TestRelayTransport)
#include "tst_relaytransport.moc"
