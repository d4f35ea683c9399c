#pragma once

// An in-process relay server on a free port with QWebSocket clients, for the protocol tests.
// Window-log lines are collected through a queued connection into the test thread, so the
// test never reads a list that the server thread is writing.

#include "app/windowlink.h"
#include "relay/websocketserver.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>
#include <QtTest>

#include <memory>

// One test client; frames it receives are collected in arrival order.
class RelayClient
{
public:
    explicit RelayClient(quint16 port)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [this](const QString& text) { received.append(text); });
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        ok = connected.wait(5000);
    }

    void send(const QString& text) { socket.sendTextMessage(text); }

    // Frames received and not yet taken.
    int unread() const { return received.size() - taken; }

    // The next frame not yet taken, or a null text after timeoutMs.
    QString next(int timeoutMs = 5000)
    {
        if (!QTest::qWaitFor([this] { return received.size() > taken; }, timeoutMs))
            return QString();
        return received.at(taken++);
    }

    // Sends a server command and returns the next frame, which is its reply when the command
    // produced nothing else for this client.
    QString command(const QString& id, const QString& value)
    {
        send(commandText(id, value));
        return next();
    }

    // True when nothing reached this client before the reply to a probe command: frames are
    // handled in arrival order, so whatever an earlier frame caused has been sent by then.
    bool nothingPending()
    {
        send(commandText(QStringLiteral("probe"), QStringLiteral("list_app_memebers/")));
        return next() == probeReply();
    }

    // Closes the connection and returns once it is down; the disconnect may already be
    // complete when QWebSocket::close returns.
    bool close()
    {
        socket.close();
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; },
                        5000);
    }

    static QString commandText(const QString& id, const QString& value)
    {
        return QStringLiteral(R"({"type":"cmd","id":"%1","value":"%2"})").arg(id, value);
    }
    static QString probeReply()
    {
        return QStringLiteral("{\n    \"id\": \"probe\",\n    \"type\": \"result_ok\",\n"
                              "    \"value\": [\n    ]\n}\n");
    }

    QWebSocket socket;
    QStringList received;
    int taken = 0;
    bool ok = false;
};

class RelayHarness
{
public:
    RelayHarness()
    {
        QObject::connect(WindowLink::instance(), &WindowLink::_sendMessage, &context,
                         [this](const QString& text) { log.append(text); });
        QObject::connect(WindowLink::instance(), &WindowLink::_updateAppList, &context,
                         [this](const QStringList& ids) { appLists.append(ids); });
    }

    ~RelayHarness()
    {
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    bool start()
    {
        if (!port) {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        return server->startServer(QString(), port)
               && QTest::qWaitFor([this] { return server->isRunning(); }, 5000);
    }

    std::unique_ptr<RelayClient> connect()
    {
        auto client = std::make_unique<RelayClient>(port);
        return client->ok ? std::move(client) : nullptr;
    }

    // A client that sent one register or join command, its reply already taken; null when
    // the command was refused.
    std::unique_ptr<RelayClient> member(const QString& value, QString* appId = nullptr);

    // Waits until the window log holds text, and returns whether it did.
    bool logged(const QString& text, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return log.contains(text); }, timeoutMs);
    }

    std::unique_ptr<WebSocketServer> server = std::make_unique<WebSocketServer>();
    quint16 port = 0;
    QObject context;
    QStringList log;
    QList<QStringList> appLists;
};

inline QString resultText(const QString& id, const QString& type, const QString& value)
{
    return QStringLiteral("{\n    \"id\": \"%1\",\n    \"type\": \"%2\",\n    \"value\": \"%3\"\n}\n")
        .arg(id, type, value);
}

inline QString listText(const QString& id, const QStringList& values)
{
    if (values.isEmpty())
        return QStringLiteral("{\n    \"id\": \"%1\",\n    \"type\": \"result_ok\",\n"
                              "    \"value\": [\n    ]\n}\n")
            .arg(id);
    return QStringLiteral("{\n    \"id\": \"%1\",\n    \"type\": \"result_ok\",\n"
                          "    \"value\": [\n        \"%2\"\n    ]\n}\n")
        .arg(id, values.join(QStringLiteral("\",\n        \"")));
}

// The "value" of a reply with a text value.
inline QString valueOfReply(const QString& reply)
{
    static const QRegularExpression value(QStringLiteral("\"value\": \"([^\"]*)\""));
    return value.match(reply).captured(1);
}

inline std::unique_ptr<RelayClient> RelayHarness::member(const QString& value, QString* appId)
{
    auto client = connect();
    if (!client)
        return nullptr;
    const QString reply = client->command(QStringLiteral("r"), value);
    if (!reply.contains(QLatin1String("\"result_ok\"")))
        return nullptr;
    if (appId)
        *appId = valueOfReply(reply);
    return client;
}

inline QString noticeText(const QString& type, const QString& value)
{
    return QStringLiteral("{\n    \"type\": \"%1\",\n    \"value\": \"%2\"\n}\n").arg(type, value);
}
