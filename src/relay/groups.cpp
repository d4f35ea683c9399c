// Message dispatch and application groups: classifying received frames, the server commands,
// registering and joining, typed messages, replies and leaving.
#include "relay/memberselection.h"
#include "relay/relaymessage.h"
#include "relay/servercommand.h"
#include "relay/websocketserver.h"

#include "app/windowlink.h"
#include "devices/kzdatacontroller.h"

#include <QDateTime>
#include <QWebSocket>

// Sorts each received text frame by its type and either serves it here, relays it to another
// member or hands it on as native data. Members are kept in a list and an index by socket,
// applications in a list and an index by id; addMember fills both pairs, while handleDisconnect
// clears only the member pair, so an id can still be joined once its group is empty. A client has
// to register or join before relayToMember forwards anything for it, since the sender's record is
// looked up by socket.
QString WebSocketServer::makeTypeValueMessage(const QString& type, const QString& value)
{
    return makeTypeValueText(type, value);
}

void WebSocketServer::handleTextMessage(QWebSocket* socket, const QString& text)
{
    // A frame that cannot be read has no usable id to answer to, so it is only logged.
    const std::optional<RelayMessage> message = readRelayMessage(text);
    if (!message) {
        logToWindow(QStringLiteral("Invalid: ") + text);
        return;
    }
    // The order of the tests matters: commands and results may carry a target type too and must be
    // taken out before the targetType branch. That branch looks at the target type alone, so a
    // typed message with just a target goes on to handleNativeData.
    if (message->type == QLatin1String("cmd")) {
        if (message->target.isEmpty() && message->targetType.isEmpty())
            handleServerCommand(socket, message->id, message->value, text);
        else
            relayCommand(socket, false, message->id, message->target, message->targetType,
                         message->timeout, text);
    } else if (message->type == QLatin1String("result_ok")
               || message->type == QLatin1String("result_fail")) {
        relayCommand(socket, true, message->id, message->target, message->targetType,
                     message->timeout, text);
    } else if (!message->targetType.isEmpty()) {
        relayToMember(socket, message->targetType, message->target, text);
    } else {
        handleNativeData(socket, message->type, message->value, text);
    }
}

void WebSocketServer::handleServerCommand(QWebSocket* socket, const QString& id,
                                          const QString& command, const QString& text)
{
    logToWindow(text);
    // The cases below index parts without checking its size, so parseServerCommand must report a
    // kind only when all of that kind's parts are present.
    const ServerCommand parsed = parseServerCommand(command);
    const QStringList& parts = parsed.parts;
    switch (parsed.kind) {
    case ServerCommand::RegisterApp:
        registerApp(socket, id, parts.at(1), parts.at(2), parts.at(3));
        return;
    case ServerCommand::JoinApp:
        joinApp(socket, id, parts.at(1), parts.at(2), parts.at(3), parts.at(4));
        return;
    case ServerCommand::ListApps:
        sendResultList(socket, id, true, appIds());
        return;
    case ServerCommand::ListOwnMembers:
        if (const MemberRecord* self = memberOf(socket))
            sendResultList(socket, id, true, memberDescriptions(self->appId));
        else
            sendResult(socket, id, false, QStringLiteral("Please register or join"));
        return;
    case ServerCommand::ListMembers:
        // This works for clients that are no members too; an id that no member carries gives an
        // empty list, still sent as a success.
        sendResultList(socket, id, true, memberDescriptions(parts.at(1)));
        return;
    case ServerCommand::NativeDataInfo:
        handleNativeDataInfo(socket, id, command);
        return;
    case ServerCommand::Unknown:
        break;
    }
    // Reached only for Unknown, because the other cases return after sending or delegating their
    // answer.
    sendResult(socket, id, false, QStringLiteral("unknown cmd"));
}

// The registration key deviceType + "_" + serial finds an application only when it spells
// that application's id exactly, that is when the serial is the id's time stamp. A client
// that sends it is re-attached to the application's entry without becoming a member. An
// entry's socket only records the last attachment: it is never used to send, and may name a
// socket that has gone.
void WebSocketServer::registerApp(QWebSocket* socket, const QString& id,
                                  const QString& deviceType, const QString& model,
                                  const QString& serial)
{
    QString appId;
    // A socket that is already a member gets its present application id back, whatever device data
    // it sends now; no second record is made.
    if (const MemberRecord* self = memberOf(socket))
        appId = self->appId;
    if (appId.isEmpty()) {
        if (MemberRecord* app = appIndex.value(deviceType + QLatin1Char('_') + serial)) {
            appId = app->appId;
            app->socket = socket;
        }
    }
    // Neither a member nor a known key: the empty id makes addMember generate one. The reply
    // follows afterwards, so the group's member_online notice goes out first and sendResult
    // already finds the member for its log prefix.
    if (appId.isEmpty())
        appId = addMember(socket, QString(), deviceType, model, serial, true);
    sendResult(socket, id, true, appId);
}

void WebSocketServer::joinApp(QWebSocket* socket, const QString& id, const QString& appId,
                              const QString& deviceType, const QString& model,
                              const QString& serial)
{
    // An application is never created by joining; the id must come from an earlier registration.
    if (!appIndex.contains(appId)) {
        sendResult(socket, id, false, QStringLiteral("invalid join appid"));
        return;
    }
    // Joining the own group again succeeds without any change, but a member cannot move to another
    // group over the same socket.
    if (const MemberRecord* self = memberOf(socket)) {
        if (self->appId == appId)
            sendResult(socket, id, true, appId);
        else
            sendResult(socket, id, false,
                       QStringLiteral("invalid join, old appid is: ") + self->appId);
        return;
    }
    // A key that spells an application's id ties the client to that application: type "cap" with
    // serial "7" matches entry "cap_7", so joining "cap_7" re-attaches the entry without adding a
    // member, and joining "cap_8" is refused with "cap_7" as the old id.
    if (MemberRecord* app = appIndex.value(deviceType + QLatin1Char('_') + serial)) {
        if (app->appId == appId) {
            app->socket = socket;
            sendResult(socket, id, true, appId);
        } else {
            sendResult(socket, id, false,
                       QStringLiteral("invalid join, old appid is: ") + app->appId);
        }
        return;
    }
    addMember(socket, appId, deviceType, model, serial, false);
    sendResult(socket, id, true, appId);
}

// Generated ids carry the local time to the second, so two registrations of one device type
// within the same second get the same id: the second finds it registered and joins the first
// one's group.
QString WebSocketServer::addMember(QWebSocket* socket, QString appId, const QString& deviceType,
                                   const QString& model, const QString& serial, bool registered)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    if (appId.isEmpty())
        appId = deviceType + QLatin1Char('_') + stamp;

    auto* record = new MemberRecord;
    record->socket = socket;
    record->appId = appId;
    record->deviceType = deviceType;
    record->model = model;
    record->serial = serial;
    record->registered = registered;
    // Created only after the fields above are set, since createController is handed the record.
    record->controller = createController(*record);

    if (!appIndex.contains(appId)) {
        // The entry is a copy, not the member's own record, because handleDisconnect deletes that
        // record while the entry has to stay in appIndex.
        auto* app = new MemberRecord(*record);
        app->controller = nullptr; // the member's record owns the controller
        apps.append(app);
        appIndex.insert(appId, app);
    }
    // Built before the branch below, which may delete the record.
    const QString notice =
        makeTypeValueMessage(QStringLiteral("member_online"), record->description());
    if (memberIndex.contains(socket)) {
        // Callers make members only of sockets that are none yet; never keep a second record.
        if (record->controller)
            record->controller->deleteLater();
        delete record;
    } else {
        members.append(record);
        memberIndex.insert(socket, record);
    }
    WindowLink::updateAppList(appIds());
    logToWindow(QStringLiteral("App ") + appId + QStringLiteral(" => ") + notice);
    sendToGroup(appId, socket, notice);
    return appId;
}

// The sender gets no answer when this fails: a non-member's message is only logged, and one
// without a matching receiver is dropped after logging. The frame is passed on unchanged.
void WebSocketServer::relayToMember(QWebSocket* socket, const QString& targetType,
                                    const QString& target, const QString& text)
{
    const MemberRecord* sender = memberOf(socket);
    if (!sender) {
        logToWindow(QStringLiteral("Invalid client broadcast: ") + text);
        return;
    }
    logToWindow(QStringLiteral("App ") + sender->appId + QStringLiteral(" => ") + text);
    if (const MemberRecord* receiver = selectMember(members, *sender, target, targetType))
        receiver->socket->sendTextMessage(text);
}

void WebSocketServer::sendResult(QWebSocket* socket, const QString& id, bool ok,
                                 const QString& text)
{
    // The reply itself goes out without the log's prefix and line break. The prefix depends on the
    // socket being a member at this moment, so clients refused before joining are logged without
    // an application.
    const QString reply = makeResultText(id, ok, text);
    const MemberRecord* self = memberOf(socket);
    const QString prefix = self ? QStringLiteral("App ") + self->appId + QLatin1Char(' ')
                                : QString();
    logToWindow(prefix + QStringLiteral("cmd result:=> ") + reply + QStringLiteral("\r\n"));
    socket->sendTextMessage(reply);
}

void WebSocketServer::sendResultList(QWebSocket* socket, const QString& id, bool ok,
                                     const QStringList& texts)
{
    const QString reply = makeResultListText(id, ok, texts);
    logToWindow(QStringLiteral("cmd result:=> ") + reply + QStringLiteral("\r\n"));
    socket->sendTextMessage(reply);
}

// The application's entry and its id stay registered; commands that others sent to the
// leaving member stay pending.
void WebSocketServer::handleDisconnect(QWebSocket* socket)
{
    // Everything below needs the record, so it is deleted only after the notice is built, its
    // commands are dropped and both member containers have let go of it.
    MemberRecord* record = memberOf(socket);
    if (!record)
        return;
    const QString notice =
        makeTypeValueMessage(QStringLiteral("member_offline"), record->description());
    logToWindow(QStringLiteral("App ") + record->appId + QStringLiteral(" => ") + notice);
    sendToGroup(record->appId, socket, notice);
    if (record->controller)
        record->controller->deleteLater();
    for (const PendingCommand& command : qAsConst(record->openCommands)) {
        // The key is removed only while it still maps to this record, so a command that another
        // member has pending under the same key survives. Skipping this step would leave
        // pendingCommands with pointers to a deleted record.
        if (pendingCommands.value(command.key) == record)
            pendingCommands.remove(command.key);
    }
    members.removeOne(record);
    memberIndex.remove(socket);
    delete record;
    logToWindow(QStringLiteral(" socket disconnect: ") + socket->peerName()
                + QStringLiteral("\r\n"));
    clients.removeAll(socket);
    // Deletion waits for the event loop, so the socket stays valid for calls still running on it.
    socket->deleteLater();
}

QStringList WebSocketServer::memberDescriptions(const QString& appId) const
{
    QStringList descriptions;
    // Scans the members of all groups; addMember appends, so the descriptions come in joining
    // order.
    for (const MemberRecord* member : members) {
        if (member->appId == appId)
            descriptions.append(member->description());
    }
    return descriptions;
}
