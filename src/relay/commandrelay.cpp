// The command relay: forwarding commands to one member of the sender's group and routing
// their results back to the sender.
#include "relay/commandrelay.h"

#include "relay/coreaccess.h"
#include "relay/memberselection.h"
#include "relay/relaymessage.h"

#include <QDateTime>

// Pending commands stay until their result is relayed or their sender disconnects; the
// deadline is recorded but nothing expires them, and a late result is still relayed. One
// sender may keep at most the pending bound; a command past it is refused, not forwarded.
// Only the member a command was forwarded to may answer it: the key names the group and the
// id, which every member of the group can see and spell.
void CommandRelay::relay(ClientId client, bool isResult, const RelayMessage& message,
                         const QString& text)
{
    const QString& id = message.id;
    MemberRecord* sender = m_core.memberOf(client);
    if (!sender) {
        m_core.log(QStringLiteral("Please register or join => ") + text);
        m_core.sendResult(client, id, false, QStringLiteral("Please register or join"));
        return;
    }
    const QString key = commandKey(sender->appId, id);
    if (isResult)
        routeResult(client, sender->appId, id, key, text);
    else
        forward(client, sender, message, key, text);
}

void CommandRelay::forward(ClientId client, MemberRecord* sender, const RelayMessage& message,
                           const QString& key, const QString& text)
{
    const QString& appId = sender->appId;
    const QString& id = message.id;
    if (m_pending.contains(key)) {
        m_core.log(QStringLiteral("App ") + appId + QStringLiteral(" duplicated cmd id => ")
                   + text);
        m_core.sendResult(client, id, false, QStringLiteral("duplicated cmd id => ") + text);
        return;
    }
    const MemberRecord* receiver = selectMember(m_core.groupMembers(appId), *sender,
                                                message.target, message.targetType);
    if (!receiver)
        return;
    if (sender->pendingCount >= m_maxPendingPerSender) {
        m_core.log(QStringLiteral("App ") + appId
                   + QStringLiteral(" too many pending commands => ") + text);
        m_core.sendResult(client, id, false, QStringLiteral("too many pending commands"));
        return;
    }
    m_core.send(receiver->client, text);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + clampTimeout(message.timeout);
    m_pending.insert(key, PendingCommand{sender, receiver->client, id, deadline});
    ++sender->pendingCount;
}

void CommandRelay::routeResult(ClientId client, const QString& appId, const QString& id,
                               const QString& key, const QString& text)
{
    const auto pending = m_pending.find(key);
    if (pending == m_pending.end()) {
        // No blank between the application id and "Invalid": the log line is written so.
        m_core.log(QStringLiteral("App ") + appId + QStringLiteral("Invalid cmd id => ") + text);
        m_core.sendResult(client, id, false, QStringLiteral("Invalid cmd id => ") + text);
        return;
    }
    MemberRecord* commandSender = pending->sender;
    // The key is plain text, so a crafted device type and id in another group can spell the
    // same key; such a result is refused and the command stays pending.
    if (commandSender->appId != appId) {
        m_core.log(QStringLiteral("App ") + appId + QStringLiteral(" Invalid responser => ")
                   + text);
        m_core.sendResult(client, id, false, QStringLiteral("Invalid responser => ") + text);
        return;
    }
    // Any other member's answer is refused as if the id were unknown; the command stays
    // pending for its receiver.
    if (pending->receiver != client) {
        m_core.log(QStringLiteral("App ") + appId
                   + QStringLiteral(" result not from the command's receiver => ") + text);
        m_core.sendResult(client, id, false, QStringLiteral("Invalid cmd id => ") + text);
        return;
    }
    // A sender that disconnects takes its pending commands with it, so the sender found here
    // is always still a member.
    m_pending.erase(pending);
    --commandSender->pendingCount;
    m_core.log(QStringLiteral("App ") + appId + QStringLiteral(" => ") + text);
    m_core.send(commandSender->client, text);
}

void CommandRelay::dropCommandsOf(const MemberRecord* sender)
{
    if (sender->pendingCount == 0)
        return;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->sender == sender)
            it = m_pending.erase(it);
        else
            ++it;
    }
}
