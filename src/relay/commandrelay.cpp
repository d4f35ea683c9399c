// The command relay: forwarding commands to one member of the sender's group and routing
// their results back to the sender.
#include "relay/commandrelay.h"

#include "relay/coreaccess.h"
#include "relay/memberselection.h"
#include "relay/relaymessage.h"

// Pending commands stay until their result is relayed or their sender disconnects; a result
// that comes after the deadline is still relayed. One sender may keep at most the pending
// bound. Past it, the sender's command whose deadline came first gives way to the new one if
// that deadline has come, so a member whose receivers never answer is not locked out until it
// reconnects; only when none has expired is the new command refused, not forwarded. A command
// that gave way ends without a word to anyone: its sender stopped waiting when its own timeout
// passed, and a result that still comes for it finds its id unknown.
// Only the member a command was forwarded to may answer it: the key names the group and the
// id, which every member of the group can see and spell.
void CommandRelay::relay(ClientId client, MemberRecord* sender, bool isResult,
                         const RelayMessage& message, const QString& text)
{
    const QString& id = message.id;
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
    const CommandClock::time_point now = m_now();
    if (pendingOf(sender) >= m_maxPendingPerSender && !giveWayToNewer(sender, now)) {
        m_core.log(QStringLiteral("App ") + appId
                   + QStringLiteral(" too many pending commands => ") + text);
        m_core.sendResult(client, id, false, QStringLiteral("too many pending commands"));
        return;
    }
    m_core.send(receiver->client, text);
    const auto deadline = now + std::chrono::milliseconds(clampTimeout(message.timeout));
    const quint64 sequence = m_nextSequence++;
    m_pending.insert(key, PendingCommand{sender, receiver->client, id, deadline, sequence});
    m_bySender[sender].emplace(std::make_pair(deadline, sequence), key);
}

bool CommandRelay::giveWayToNewer(const MemberRecord* sender, CommandClock::time_point now)
{
    const auto own = m_bySender.constFind(sender);
    if (own == m_bySender.constEnd() || own->empty() || own->begin()->first.first > now)
        return false;
    erase(m_pending.find(own->begin()->second));
    return true;
}

void CommandRelay::erase(QHash<QString, PendingCommand>::iterator pending)
{
    const auto own = m_bySender.find(pending->sender);
    own->erase({pending->deadline, pending->sequence});
    if (own->empty())
        m_bySender.erase(own);
    m_pending.erase(pending);
}

int CommandRelay::pendingOf(const MemberRecord* sender) const
{
    const auto own = m_bySender.constFind(sender);
    return own == m_bySender.constEnd() ? 0 : int(own->size());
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
    erase(pending);
    m_core.log(QStringLiteral("App ") + appId + QStringLiteral(" => ") + text);
    m_core.send(commandSender->client, text);
}

void CommandRelay::dropCommandsOf(const MemberRecord* sender)
{
    const auto own = m_bySender.find(sender);
    if (own == m_bySender.end())
        return;
    for (const auto& entry : *own)
        m_pending.remove(entry.second);
    m_bySender.erase(own);
}
