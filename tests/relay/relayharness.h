#pragma once

// The relay core in memory, for the protocol tests: clients are ids, frames for a client are
// collected in arrival order, window-log lines and application lists are collected as the
// core emits them. Everything runs in the test's thread and synchronously, so what a frame
// causes has happened when send() returns.

#include "relay/relaycore.h"

#include <QHash>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <utility>

class RelayHarness;

// One test client; frames it receives are collected in arrival order.
class RelayClient
{
public:
    RelayClient(RelayHarness* harness, ClientId id);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    void send(const QString& text);

    // Frames received and not yet taken.
    int unread() const { return received.size() - taken; }

    // The next frame not yet taken, or a null text when there is none.
    QString next(int timeoutMs = 5000)
    {
        // Frames caused by a text have been sent when send() returns; only what another thread
        // starts (a stream announcement) arrives later.
        if (!QTest::qWaitFor([this] { return received.size() > taken; }, timeoutMs))
            return QString();
        return received.at(taken++);
    }

    // Sends a server command and returns the next frame, which is its reply when the command
    // produced nothing else for this client.
    QString command(const QString& id, const QString& value)
    {
        send(commandText(id, value));
        return next(0);
    }

    // True when nothing reached this client that it has not taken.
    bool nothingPending() const { return unread() == 0; }

    // The connection goes away; the relay handles the disconnect at once.
    bool close();

    static QString commandText(const QString& id, const QString& value)
    {
        return QStringLiteral(R"({"type":"cmd","id":"%1","value":"%2"})").arg(id, value);
    }

    RelayHarness* harness;
    const ClientId id;
    QStringList received;
    int taken = 0;
    bool connected = true;
    // Set when the hub closed the connection.
    quint16 closeCode = 0;
    QString closeReason;
};

class RelayHarness
{
public:
    RelayHarness()
    {
        QObject::connect(&core, &RelayCore::sendText, &core,
                         [this](ClientId id, const QString& text) {
                             if (RelayClient* client = clients.value(id))
                                 client->received.append(text);
                             else
                                 strays.append(text);
                         });
        QObject::connect(&core, &RelayCore::logLine, &core,
                         [this](const QString& text) { log.append(text); });
        QObject::connect(&core, &RelayCore::appListChanged, &core,
                         [this](const QStringList& ids) { appLists.append(ids); });
        // The hub closes a connection: the client is gone for the core, which already
        // handled its leaving.
        QObject::connect(&core, &RelayCore::closeClient, &core,
                         [this](ClientId id, quint16 code, const QString& reason) {
                             if (RelayClient* client = clients.take(id)) {
                                 client->connected = false;
                                 client->closeCode = code;
                                 client->closeReason = reason;
                             }
                         });
    }

    ~RelayHarness()
    {
        for (RelayClient* client : std::as_const(clients))
            client->harness = nullptr;
        // Whatever the relay left to a deferred deletion goes now, while the test still runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<RelayClient> connect()
    {
        const ClientId id = ++lastId;
        auto client = std::make_unique<RelayClient>(this, id);
        clients.insert(id, client.get());
        core.clientConnected(id, QString());
        return client;
    }

    // Every client still connected goes, the last connected first, as at a transport stop.
    void disconnectAll()
    {
        QList<ClientId> ids = clients.keys();
        std::sort(ids.begin(), ids.end(), std::greater<ClientId>());
        for (ClientId id : ids)
            clients.value(id)->close();
    }

    // A client that sent one register or join command, its reply already taken; null when
    // the command was refused.
    std::unique_ptr<RelayClient> member(const QString& value, QString* appId = nullptr);

    bool logged(const QString& text) const { return log.contains(text); }

    RelayCore core;
    QHash<ClientId, RelayClient*> clients; // connected ones
    ClientId lastId = 0;
    QStringList log;
    QList<QStringList> appLists;
    QStringList strays; // frames for clients that are gone
};

inline RelayClient::RelayClient(RelayHarness* harness, ClientId id) : harness(harness), id(id) {}

inline RelayClient::~RelayClient()
{
    close();
}

inline void RelayClient::send(const QString& text)
{
    if (connected && harness)
        harness->core.handleText(id, text);
}

inline bool RelayClient::close()
{
    if (!connected || !harness)
        return false;
    connected = false;
    harness->clients.remove(id);
    harness->core.clientDisconnected(id);
    return true;
}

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
