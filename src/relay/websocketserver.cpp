// Transport of the relay server: the server thread's life, accepting clients, sending to
// groups, and the hand-over of broadcasts from the GUI thread.
#include "relay/websocketserver.h"

#include "app/windowlink.h"
#include "relay/websocketthread.h"

#include <QDebug>
#include <QMutexLocker>
#include <QWebSocket>
#include <QWebSocketServer>

WebSocketServer::WebSocketServer(QObject* parent) : QObject(parent) {}

WebSocketServer::~WebSocketServer()
{
    stopServer();
    qDeleteAll(members);
    qDeleteAll(apps);
}

bool WebSocketServer::startServer(const QString& address, int port)
{
    if (thread)
        return false;
    thread = new WebSocketThread(address, quint16(port), this);
    thread->start(QThread::InheritPriority);
    thread->moveToThread(thread);
    return true;
}

bool WebSocketServer::stopServer()
{
    if (!thread)
        return false;
    thread->exit(0);
    thread->wait();
    thread->deleteLater();
    thread = nullptr;
    return true;
}

bool WebSocketServer::isRunning() const
{
    if (!thread)
        return false;
    QMutexLocker locker(&thread->mutex());
    return listener && thread->isRunning() && listener->isListening();
}

void WebSocketServer::broadcastMessage(const QString& appId, const QString& type,
                                       const QString& text)
{
    const QString message = makeTypeValueMessage(type, text);
    if (!thread) {
        qDebug().noquote() << "broadcast dropped, relay server not running:" << appId << type;
        return;
    }
    Q_EMIT thread->sendMessage(appId, message);
}

void WebSocketServer::logToWindow(const QString& text)
{
    WindowLink::sendMessage(text);
}

void WebSocketServer::onNewConnection()
{
    QWebSocket* socket = listener ? listener->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    clients.append(socket);
    logToWindow(QStringLiteral(" socket connect: ") + socket->peerName() + QStringLiteral("\r\n"));
    connect(socket, &QWebSocket::textMessageReceived, socket,
            [this, socket](const QString& text) { handleTextMessage(socket, text); },
            Qt::DirectConnection);
    connect(socket, &QWebSocket::disconnected, socket,
            [this, socket]() {
                const bool wasMember = memberIndex.contains(socket);
                handleDisconnect(socket);
                if (!wasMember && clients.removeAll(socket) > 0)
                    socket->deleteLater(); // never a member: nothing else refers to it
            },
            Qt::DirectConnection);
}

void WebSocketServer::closeAllClients()
{
    for (int i = clients.size() - 1; i >= 0; --i) {
        if (i >= clients.size())
            continue; // an earlier disconnect removed more than one entry
        QWebSocket* socket = clients.at(i);
        disconnect(socket, nullptr, nullptr, nullptr);
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        handleDisconnect(socket);
    }
    qDeleteAll(clients);
    clients.clear();
}

void WebSocketServer::on_sendMessage(const QString& appId, const QString& text)
{
    logToWindow(QStringLiteral("App: ") + appId + QStringLiteral(" => ") + text);
    for (const MemberRecord* member : qAsConst(members)) {
        if (appId.isEmpty() || member->appId == appId)
            member->socket->sendTextMessage(text);
    }
}

void WebSocketServer::on_clientSendMessage(QWebSocket* client, const QString& text)
{
    client->sendTextMessage(text);
}

void WebSocketServer::sendToGroup(const QString& appId, QWebSocket* except, const QString& text)
{
    for (const MemberRecord* member : qAsConst(members)) {
        if (member->appId == appId && member->socket != except)
            member->socket->sendTextMessage(text);
    }
}

QStringList WebSocketServer::appIds() const
{
    QStringList ids;
    ids.reserve(apps.size());
    for (const MemberRecord* app : apps)
        ids.append(app->appId);
    return ids;
}
