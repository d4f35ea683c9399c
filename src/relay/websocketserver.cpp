// Transport of the relay: listening, accepting clients, sending and closing.
#include "relay/websocketserver.h"

#include "relay/relaycore.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

WebSocketServer::WebSocketServer(RelayCore* core, QObject* parent)
    : QObject(parent), m_core(core)
{
    connect(m_core, &RelayCore::sendText, this, &WebSocketServer::sendText);
}

WebSocketServer::~WebSocketServer()
{
    stopServer();
}

bool WebSocketServer::startServer(const QString& address, int port)
{
    if (m_listener)
        return false;
    m_address = address;
    // The TCP side is accepted here so that every connection can switch off Nagle's delay
    // (relayed frames are small and answered at once); the WebSocket handshake and framing
    // are then the platform's.
    m_listener = new QWebSocketServer(QStringLiteral("KazmiraServer"),
                                      QWebSocketServer::NonSecureMode, this);
    connect(m_listener, &QWebSocketServer::newConnection, this,
            &WebSocketServer::onNewConnection);
    m_tcp = new QTcpServer(this);
    connect(m_tcp, &QTcpServer::newConnection, this, &WebSocketServer::onNewTcpConnection);
    if (!m_tcp->listen(QHostAddress::Any, quint16(port))) {
        const QString reason = m_tcp->errorString();
        qWarning().noquote() << "relay server cannot listen on port" << port << ":" << reason;
        Q_EMIT logLine(QStringLiteral("Server cannot listen on port %1: %2").arg(port).arg(reason));
    }
    return true;
}

bool WebSocketServer::stopServer()
{
    if (!m_listener)
        return false;
    m_tcp->close(); // no new connections; those still in their handshake go with it below
    disconnect(m_listener, &QWebSocketServer::newConnection, this,
               &WebSocketServer::onNewConnection);
    QList<ClientId> ids = m_sockets.keys();
    std::sort(ids.begin(), ids.end());
    for (auto id = ids.crbegin(); id != ids.crend(); ++id) {
        QWebSocket* socket = m_sockets.take(*id);
        disconnect(socket, nullptr, this, nullptr);
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        m_core->clientDisconnected(*id);
        delete socket;
    }
    delete m_tcp;
    m_tcp = nullptr;
    delete m_listener;
    m_listener = nullptr;
    return true;
}

bool WebSocketServer::isRunning() const
{
    return m_tcp && m_tcp->isListening();
}

quint16 WebSocketServer::serverPort() const
{
    return isRunning() ? m_tcp->serverPort() : 0;
}

void WebSocketServer::onNewTcpConnection()
{
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_listener->handleConnection(socket);
    }
}

void WebSocketServer::restartServer(const QString& address, int port)
{
    if (isRunning())
        stopServer();
    Q_EMIT serverStarted(startServer(address, port));
}

// The frame goes into the socket's write buffer; the socket writes its buffer when the
// relay thread's loop next polls, so every frame that one pass of the loop sends to a client
// leaves in one write. Closing a socket writes what is still buffered first.
void WebSocketServer::sendText(ClientId client, const QString& text)
{
    if (QWebSocket* socket = m_sockets.value(client))
        socket->sendTextMessage(text);
}

void WebSocketServer::onNewConnection()
{
    QWebSocket* socket = m_listener ? m_listener->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    const ClientId client = ++m_lastId;
    m_sockets.insert(client, socket);
    m_core->clientConnected(client, socket->peerName());
    // Binary frames are not connected: the relay speaks text only.
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, client](const QString& text) { m_core->handleText(client, text); });
    connect(socket, &QWebSocket::disconnected, this,
            [this, client]() { onDisconnected(client); });
}

void WebSocketServer::onDisconnected(ClientId client)
{
    QWebSocket* socket = m_sockets.take(client);
    if (!socket)
        return;
    m_core->clientDisconnected(client);
    socket->deleteLater(); // it is still inside its own signal
}
