#pragma once

#include "relay/clientid.h"
#include "net/clientliveness.h"
#include "net/handshakerules.h"
#include "base/connectionbudget.h"
#include "relay/relaylimits.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

class HandshakeGate;

class QWebSocket;
class QTcpServer;
class QTcpSocket;
class QWebSocketServer;
class RelayCore;

// The relay's transport: listens, accepts clients, gives each socket a client id for the relay
// core, sends the core's frames and closes every client when it stops. Knows nothing of the
// protocol; enforces the size, backlog and connection limits and drops clients that answer
// nothing (ClientLiveness). Built by main next to the core and moved with it into the relay
// thread, where all of its calls run. Calls go one way at a time: the core hands its frames in
// (sendText, closeClient) and hears of clients through its three entry points, but never from
// inside one of its own deliveries; a client found gone while the core sends is told to it
// once the core's call has returned.
class RelayTransport : public QObject
{
    Q_OBJECT
public:
    // core must live in the same thread and outlive this object.
    explicit RelayTransport(RelayCore* core, const RelayLimits& limits = RelayLimits(),
                             QObject* parent = nullptr);
    ~RelayTransport() override;

    // Listens on every interface at port (0: any free port); the address is only recorded.
    // False, and nothing happens, while a start is in effect. A failed listen is reported on
    // logLine and in the log file and leaves the start in effect without listening, so a new
    // start is refused until stopServer.
    bool startServer(const QString& address, int port);
    // Closes every client with 1001 (going away), last accepted first, then the listener.
    // False when there was no start to undo.
    bool stopServer();
    bool isRunning() const;
    // The port listened on; 0 while not listening.
    quint16 serverPort() const;
    // The bound on open connections shared with other servers of the hub; by default one of
    // this transport's own of limits.maxConnections. Set before the start.
    void setConnectionBudget(std::shared_ptr<ConnectionBudget> budget) { m_budget = std::move(budget); }
    // Accepted sockets still connected and serving as clients.
    int clientCount() const { return int(m_sockets.size()); }
    // Sockets being closed by the hub (refused or dropped) whose connection has not ended yet.
    int leavingCount() const { return int(m_leaving.size()); }
    // Connections whose request head has not arrived yet.
    int waitingCount() const;
    // Serve wss:// from the next start on: a configuration with a local certificate and key
    // (see readTlsFiles); one without serves plain ws://.
    void setTls(const QSslConfiguration& tls) { m_tls = tls; }

public Q_SLOTS:
    // The window's Start: stops a listening server, starts again and reports the outcome.
    void restartServer(const QString& address, int port);
    // Sends text as one text frame to the client, if it is still connected; written on the
    // loop's next pass together with the client's other frames of this pass.
    void sendText(ClientId client, const QString& text);
    // Closes the client's connection with code and reason; the core already treats it as gone.
    void closeClient(ClientId client, quint16 code, const QString& reason);
    // Who may connect from now on (token, allowed origins); connected clients stay.
    void setHandshakeRules(const HandshakeRules& rules);
    // A new pairing token for connections from now on; the other rules stay.
    void setPairingToken(const PairingToken& token);

Q_SIGNALS:
    void serverStarted(bool started);
    // Window-log lines of the transport itself.
    void logLine(const QString& text);

private:
    void onNewTcpConnection();
    void onHeadPassed(QTcpSocket* socket);
    void onNewConnection();
    void onDisconnected(ClientId client);
    // Every call into the core goes through here; the clients found gone during it are told
    // to the core after it has returned.
    template <typename Call>
    void callCore(Call&& call);
    // The core hears that the client is gone: at once, or, when the core is the one sending
    // right now, once its call has returned.
    void tellGone(ClientId client);
    // Tells the core of the clients found gone during its deliveries, in the order they went.
    void flushGone();
    void dropSlowReader(ClientId client, QWebSocket* socket);
    void dropSilent(ClientId client, std::chrono::milliseconds silentFor);
    void closeAndRelease(QWebSocket* socket, quint16 code, const QString& reason);

    RelayCore* m_core;
    RelayLimits m_limits;
    std::shared_ptr<ConnectionBudget> m_budget; // one place per socket in m_sockets
    QWebSocketServer* m_listener = nullptr; // handshakes; exists from a start to its stop
    QTcpServer* m_tcp = nullptr;            // listens; exists from a start to its stop
    HandshakeGate* m_gate = nullptr;        // child of m_tcp: goes with it at a stop
    HandshakeRules m_rules;
    QSslConfiguration m_tls;                // without a certificate: plain ws://
    QString m_address;                      // shown in the window; binding uses every interface
    QHash<ClientId, QWebSocket*> m_sockets; // owned
    QSet<QWebSocket*> m_leaving;            // owned; closed by the hub, connection not yet gone
    ClientId m_lastId = 0;
    ClientLiveness m_liveness; // pings quiet clients, reports silent ones
    bool m_inCore = false;     // a call into the core is under way
    bool m_delivering = false; // a frame of the core's is being handed to a socket
    // Clients found gone during a delivery (a slow reader dropped, a write that failed); the
    // core has not heard of them yet.
    std::vector<ClientId> m_gone;
    // Flushes m_gone on the loop's next pass when the core sent on its own account (a stream's
    // notice, a recording's answer, the window's test message): no call of the transport's is
    // there to return to, and that call of the core's has ended by then.
    QTimer m_goneFlush;
};
