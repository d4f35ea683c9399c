// The native data channel: device data descriptions, packets and streaming requests from
// members whose device type names a data controller family.
//
// Until the channel is built, no member gets a controller, no data description is accepted,
// and every message routed here is only logged.
#include "relay/websocketserver.h"

#include <QWebSocket>

KZDataController* WebSocketServer::createController(const MemberRecord& record)
{
    Q_UNUSED(record)
    return nullptr;
}

void WebSocketServer::handleNativeDataInfo(QWebSocket* socket, const QString& id,
                                           const QString& command)
{
    Q_UNUSED(command)
    sendResult(socket, id, false, QStringLiteral("unknown cmd"));
}

void WebSocketServer::handleNativeData(QWebSocket* socket, const QString& type,
                                       const QString& value, const QString& text)
{
    Q_UNUSED(type)
    Q_UNUSED(value)
    const MemberRecord* sender = memberOf(socket);
    if (!sender) {
        logToWindow(QStringLiteral("Please register or join => ") + text);
        return;
    }
    logToWindow(QStringLiteral("App ") + sender->appId + QStringLiteral(" Unknown msg: ") + text);
}
