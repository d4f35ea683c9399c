// The command relay: forwarding commands to one member of the sender's group and routing
// their results back to the sender.
#include "relay/commandrelay.h"

#include "relay/memberselection.h"
#include "relay/websocketserver.h"

#include <QDateTime>
#include <QWebSocket>

int clampTimeout(int timeout)
{
    if (timeout < 0)
        return 100;
    if (timeout >= 60000)
        return 60000;
    return timeout;
}

QString commandKey(const QString& appId, const QString& id)
{
    return appId + QLatin1Char('|') + id;
}

// Pending commands stay until their result is relayed or their sender disconnects; the
// deadline is recorded but nothing expires them, and a late result is still relayed. Their
// number is bounded only by what the sender keeps sending while it stays connected.
void WebSocketServer::relayCommand(QWebSocket* socket, bool isResult, const QString& id,
                                   const QString& target, const QString& targetType,
                                   int timeout, const QString& text)
{
    MemberRecord* sender = memberOf(socket);
    if (!sender) {
        logToWindow(QStringLiteral("Please register or join => ") + text);
        sendResult(socket, id, false, QStringLiteral("Please register or join"));
        return;
    }
    const QString appId = sender->appId;
    const QString key = commandKey(appId, id);

    if (!isResult) {
        if (pendingCommands.contains(key)) {
            logToWindow(QStringLiteral("App ") + appId + QStringLiteral(" duplicated cmd id => ")
                        + text);
            sendResult(socket, id, false, QStringLiteral("duplicated cmd id => ") + text);
            return;
        }
        const MemberRecord* receiver = selectMember(members, *sender, target, targetType);
        if (!receiver)
            return;
        receiver->socket->sendTextMessage(text);
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + clampTimeout(timeout);
        sender->openCommands.insert(id, PendingCommand{key, deadline});
        pendingCommands.insert(key, sender);
        return;
    }

    const auto pending = pendingCommands.constFind(key);
    if (pending == pendingCommands.constEnd()) {
        // No blank between the application id and "Invalid": the log line is written so.
        logToWindow(QStringLiteral("App ") + appId + QStringLiteral("Invalid cmd id => ") + text);
        sendResult(socket, id, false, QStringLiteral("Invalid cmd id => ") + text);
        return;
    }
    MemberRecord* commandSender = pending.value();
    // The key is plain text, so a crafted device type and id in another group can spell the
    // same key; such a result is refused and the command stays pending.
    if (commandSender->appId != appId) {
        logToWindow(QStringLiteral("App ") + appId + QStringLiteral(" Invalid responser => ")
                    + text);
        sendResult(socket, id, false, QStringLiteral("Invalid responser => ") + text);
        return;
    }
    pendingCommands.erase(pending);
    // A sender that disconnects takes its pending commands with it, so the sender found here
    // is always still a member and the offline reply below is not reached in practice.
    if (memberOf(commandSender->socket) == commandSender) {
        logToWindow(QStringLiteral("App ") + appId + QStringLiteral(" => ") + text);
        commandSender->openCommands.remove(id);
        commandSender->socket->sendTextMessage(text);
    } else {
        logToWindow(QStringLiteral("App ") + appId + QStringLiteral(" cmd sender has offline => ")
                    + text);
        sendResult(socket, id, false, QStringLiteral("cmd sender has offline => ") + text);
    }
}
