// Message dispatch and application groups.
#include "relay/websocketserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

QString WebSocketServer::makeTypeValueMessage(const QString& type, const QString& value)
{
    QJsonObject object;
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("value"), value);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

void WebSocketServer::handleTextMessage(QWebSocket* socket, const QString& text)
{
    Q_UNUSED(socket)
    Q_UNUSED(text)
}

void WebSocketServer::handleDisconnect(QWebSocket* socket)
{
    Q_UNUSED(socket)
}
