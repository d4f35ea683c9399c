// Transport of the relay: listening, accepting clients, sending and closing.
#include "net/relaytransport.h"

#include "base/appinfo.h"
#include "net/handshakegate.h"
#include "relay/relaycore.h"
#include "net/tcpkeepalive.h"
#include "net/relaylistener.h"

#include <QDebug>
#include <QScopedValueRollback>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <utility>

namespace {

// Close codes without a name in QWebSocketProtocol.
constexpr quint16 closeTryAgainLater = 1013;
// A client that answered nothing for the liveness timeout: 1011, as WebSocket libraries close
// on a keepalive ping timeout (the peer will most likely never read it).
constexpr quint16 closeInternalError = 1011;

// How long a socket the hub closed may take to let its close frame through before its
// connection is cut; a peer that does not read would otherwise keep its queue forever.
constexpr int leaveGraceMs = 2000;

// Frames queued to one client within one pass of the loop up to this size leave together in
// the pass's one write; beyond it they are written at once.
constexpr qint64 flushBytes = 256 * 1024;

// Room in a client's read buffer beyond the largest frame's payload: its header and the next
// frames' beginnings.
constexpr qint64 readBufferMargin = 64 << 10;

} // namespace

RelayTransport::RelayTransport(RelayCore* core, const RelayLimits& limits, QObject* parent)
    : QObject(parent), m_core(core), m_limits(limits),
      m_budget(std::make_shared<ConnectionBudget>(limits.maxConnections)), m_liveness(this),
      m_goneFlush(this)
{
    connect(m_core, &RelayCore::sendText, this, &RelayTransport::sendText);
    connect(m_core, &RelayCore::closeClient, this, &RelayTransport::closeClient);
    m_liveness.setTimes(limits.liveness);
    connect(&m_liveness, &ClientLiveness::silent, this, &RelayTransport::dropSilent);
    m_goneFlush.setSingleShot(true);
    m_goneFlush.setInterval(0);
    connect(&m_goneFlush, &QTimer::timeout, this, &RelayTransport::flushGone);
}

RelayTransport::~RelayTransport()
{
    stopServer();
}

template <typename Call>
void RelayTransport::callCore(Call&& call)
{
    m_inCore = true;
    call();
    m_inCore = false;
    flushGone();
}

void RelayTransport::tellGone(ClientId client)
{
    if (!m_inCore && !m_delivering) {
        callCore([this, client] { m_core->clientDisconnected(client); });
        return;
    }
    m_gone.push_back(client);
    if (!m_inCore)
        m_goneFlush.start();
}

void RelayTransport::flushGone()
{
    // A client's leaving sends notices to its group, which may find more clients gone: they
    // join the list and are told in turn.
    for (std::size_t i = 0; i < m_gone.size(); ++i) {
        const ClientId client = m_gone[i];
        m_inCore = true;
        m_core->clientDisconnected(client);
        m_inCore = false;
    }
    m_gone.clear();
}

bool RelayTransport::startServer(const QString& address, int port)
{
    if (m_listener)
        return false;
    m_address = address;
    // The TCP side is accepted here so that every connection can switch off Nagle's delay
    // (relayed frames are small and answered at once); the WebSocket handshake and framing
    // are then the platform's.
    const bool secure = !m_tls.localCertificate().isNull();
    m_listener = new QWebSocketServer(QString::fromLatin1(AppInfo::serverName),
                                      secure ? QWebSocketServer::SecureMode
                                             : QWebSocketServer::NonSecureMode,
                                      this);
    connect(m_listener, &QWebSocketServer::newConnection, this,
            &RelayTransport::onNewConnection);
    m_tcp = new RelayListener(m_tls, this);
    connect(m_tcp, &QTcpServer::newConnection, this, &RelayTransport::onNewTcpConnection);
    // Every connection shows its request head to the gate before the WebSocket handshake.
    m_gate = new HandshakeGate(m_tcp);
    m_gate->setRules(m_rules);
    m_gate->setHeadTimeout(m_limits.headTimeout);
    connect(m_gate, &HandshakeGate::passed, this, &RelayTransport::onHeadPassed);
    connect(m_gate, &HandshakeGate::logLine, this, &RelayTransport::logLine);
    if (!m_tcp->listen(QHostAddress::Any, quint16(port))) {
        const QString reason = m_tcp->errorString();
        qWarning().noquote() << "relay server cannot listen on port" << port << ":" << reason;
        Q_EMIT logLine(QStringLiteral("Server cannot listen on port %1: %2").arg(port).arg(reason));
    }
    return true;
}

bool RelayTransport::stopServer()
{
    if (!m_listener)
        return false;
    flushGone(); // clients dropped by the core's own last sends
    m_tcp->close(); // no new connections; those still in their handshake go with it below
    m_liveness.forgetAll();
    disconnect(m_listener, &QWebSocketServer::newConnection, this,
               &RelayTransport::onNewConnection);
    QList<ClientId> ids = m_sockets.keys();
    std::sort(ids.begin(), ids.end());
    for (auto id = ids.crbegin(); id != ids.crend(); ++id) {
        QWebSocket* socket = m_sockets.take(*id);
        if (!socket)
            continue; // dropped by a notice to a client closed before it; the core knows
        m_budget->release();
        disconnect(socket, nullptr, this, nullptr);
        // The close frame goes out with what the kernel takes now; the socket is gone after.
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QString());
        const ClientId client = *id;
        callCore([this, client] { m_core->clientDisconnected(client); });
        delete socket;
    }
    const QSet<QWebSocket*> leaving = std::exchange(m_leaving, {});
    qDeleteAll(leaving);
    delete m_tcp; // with the gate and the connections still waiting in it
    m_tcp = nullptr;
    m_gate = nullptr;
    delete m_listener;
    m_listener = nullptr;
    return true;
}

bool RelayTransport::isRunning() const
{
    return m_tcp && m_tcp->isListening();
}

quint16 RelayTransport::serverPort() const
{
    return isRunning() ? m_tcp->serverPort() : 0;
}

void RelayTransport::onNewTcpConnection()
{
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        enableTcpKeepAlive(socket);
        m_gate->admit(socket);
    }
}

void RelayTransport::onHeadPassed(QTcpSocket* socket)
{
    m_listener->handleConnection(socket);
}

int RelayTransport::waitingCount() const
{
    return m_gate ? m_gate->waitingCount() : 0;
}

void RelayTransport::setHandshakeRules(const HandshakeRules& rules)
{
    m_rules = rules;
    if (m_gate)
        m_gate->setRules(rules);
}

void RelayTransport::setPairingToken(const PairingToken& token)
{
    HandshakeRules rules = m_rules;
    rules.token = token;
    setHandshakeRules(rules);
}

void RelayTransport::restartServer(const QString& address, int port)
{
    if (isRunning())
        stopServer();
    Q_EMIT serverStarted(startServer(address, port));
}

// The frame goes into the socket's write buffer; the socket writes its buffer when the
// relay thread's loop next polls, so every frame that one pass of the loop sends to a client
// leaves in one write. Closing a socket writes what is still buffered first. Past flushBytes
// the buffer is written at once, and only then checked against the slow-reader bound, so a
// reader that keeps up is never taken for a slow one because of one busy pass.
void RelayTransport::sendText(ClientId client, const QString& text)
{
    QWebSocket* socket = m_sockets.value(client);
    if (!socket)
        return;
    // A write that fails inside closes the socket at once, and its disconnected signal comes
    // from within this call: the core, which is sending, hears of it afterwards (tellGone).
    const QScopedValueRollback<bool> delivering(m_delivering, true);
    socket->sendTextMessage(text);
    // Small frames wait for the pass's one write; a large backlog is handed to the kernel now,
    // and what is still left after that is what the kernel would not take: the peer is not
    // reading.
    if (socket->bytesToWrite() < flushBytes)
        return;
    socket->flush();
    if (socket->bytesToWrite() > m_limits.maxQueuedBytes)
        dropSlowReader(client, socket);
}

// The client stops being one at once, so nothing more is queued for it; its close frame
// (1008, policy violation: the peer broke the rule that it must read what it is sent, so
// "try again later" would be the wrong advice) waits behind its backlog and its queue goes
// with the connection after a grace period. This runs inside one of the core's sends, which
// may be walking the client's group: the core hears of it once that call has returned.
void RelayTransport::dropSlowReader(ClientId client, QWebSocket* socket)
{
    m_sockets.remove(client);
    m_liveness.forget(client);
    m_budget->release();
    const qint64 queued = socket->bytesToWrite();
    qWarning().noquote() << "dropping client" << client << "that does not read:" << queued
                         << "bytes queued";
    Q_EMIT logLine(QStringLiteral("Client dropped: it does not read (%1 bytes queued)")
                       .arg(queued));
    closeAndRelease(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                    QStringLiteral("not reading"));
    tellGone(client);
}

// The client answered no ping and sent nothing for the liveness timeout: it vanished without
// closing (a phone that roamed or slept, a cut link, a stopped process). Called from the
// liveness tick, outside any of the core's sends.
void RelayTransport::dropSilent(ClientId client, std::chrono::milliseconds silentFor)
{
    QWebSocket* socket = m_sockets.take(client);
    if (!socket)
        return;
    m_budget->release();
    const QString seconds = QString::number(double(silentFor.count()) / 1000.0, 'f', 1);
    qWarning().noquote() << QStringLiteral("Client %1 dropped: no answer to pings for %2 s")
                                .arg(client)
                                .arg(seconds);
    Q_EMIT logLine(QStringLiteral("Client dropped: no answer to pings for %1 s").arg(seconds));
    closeAndRelease(socket, closeInternalError, QStringLiteral("no answer to pings"));
    tellGone(client);
}

void RelayTransport::closeClient(ClientId client, quint16 code, const QString& reason)
{
    QWebSocket* socket = m_sockets.take(client);
    if (!socket)
        return;
    m_liveness.forget(client);
    m_budget->release();
    closeAndRelease(socket, code, reason);
}

void RelayTransport::closeAndRelease(QWebSocket* socket, quint16 code, const QString& reason)
{
    disconnect(socket, nullptr, this, nullptr);
    m_leaving.insert(socket);
    connect(socket, &QWebSocket::disconnected, this, [this, socket]() {
        if (m_leaving.remove(socket))
            socket->deleteLater(); // it is still inside its own signal
    });
    QTimer::singleShot(leaveGraceMs, socket, &QWebSocket::abort);
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void RelayTransport::onNewConnection()
{
    QWebSocket* socket = m_listener ? m_listener->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    // A frame past the limit is refused from its header; a fragmented message when its
    // fragments pass it. Either closes with 1009, logged when the connection ends.
    socket->setMaxAllowedIncomingFrameSize(m_limits.maxFrameBytes);
    socket->setMaxAllowedIncomingMessageSize(m_limits.maxMessageBytes);
    // A client that sends faster than the relay handles waits in its own TCP window instead
    // of in the hub's memory. The frame reader needs a whole frame's payload in the buffer, so
    // the buffer holds the largest frame and its header.
    socket->setReadBufferSize(qint64(m_limits.maxFrameBytes) + readBufferMargin);
    if (!m_budget->tryAcquire()) {
        qWarning().noquote() << "refusing a connection:" << m_sockets.size()
                             << "clients connected";
        Q_EMIT logLine(QStringLiteral("Connection refused: %1 clients connected")
                           .arg(m_sockets.size()));
        closeAndRelease(socket, closeTryAgainLater, QStringLiteral("too many connections"));
        return;
    }
    const ClientId client = ++m_lastId;
    m_sockets.insert(client, socket);
    ClientLiveness::Peer* peer = m_liveness.watch(client, socket);
    const QString peerName = socket->peerName();
    callCore([this, client, &peerName] { m_core->clientConnected(client, peerName); });
    // Binary frames are not connected: the relay speaks text only. Every text frame counts as
    // an answer to the pings; the peer lives as long as the socket.
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, client, peer](const QString& text) {
                peer->hear();
                callCore([this, client, &text] { m_core->handleText(client, text); });
            });
    connect(socket, &QWebSocket::disconnected, this,
            [this, client]() { onDisconnected(client); });
}

void RelayTransport::onDisconnected(ClientId client)
{
    QWebSocket* socket = m_sockets.take(client);
    if (!socket)
        return;
    m_liveness.forget(client);
    m_budget->release();
    if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        const QString reason = socket->closeReason();
        qWarning().noquote() << "client" << client << "closed with 1009:" << reason;
        Q_EMIT logLine(QStringLiteral("Client closed with 1009: ") + reason);
    }
    tellGone(client);
    socket->deleteLater(); // it is still inside its own signal
}
