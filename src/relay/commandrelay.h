#pragma once

#include "relay/clientid.h"
#include "relay/pendingcommand.h"
#include "relay/relaylimits.h"

#include <QHash>
#include <QString>

#include <functional>
#include <map>
#include <utility>

class CoreAccess;
struct MemberRecord;
struct RelayMessage;

// The command relay: forwards a member's command to one member of its group and routes the
// result back to the sender, keeping each forwarded command until its result comes, its
// sender leaves, or, once expired, it gives way to a newer command of its sender at the
// pending bound. Owned by the relay core, which it reaches only through CoreAccess; lives in
// the relay thread.
class CommandRelay
{
public:
    using Now = std::function<CommandClock::time_point()>;

    explicit CommandRelay(CoreAccess& core) : m_core(core) {}

    // The bound on commands one member may have pending; the default until set.
    void setMaxPendingPerSender(int bound) { m_maxPendingPerSender = bound; }
    // Where deadlines are read; CommandClock::now until set.
    void setClock(Now now) { m_now = std::move(now); }

    // A command with a target (isResult false) or a result_ok/result_fail (isResult true)
    // from client, whose member record is sender (null while it has not registered or joined);
    // text is the frame exactly as received.
    void relay(ClientId client, MemberRecord* sender, bool isResult, const RelayMessage& message,
               const QString& text);
    // The member leaves: the commands it sent end. Call before its record goes.
    void dropCommandsOf(const MemberRecord* sender);
    // Commands sender has forwarded that await their result.
    int pendingOf(const MemberRecord* sender) const;

private:
    void forward(ClientId client, MemberRecord* sender, const RelayMessage& message,
                 const QString& key, const QString& text);
    void routeResult(ClientId client, const QString& appId, const QString& id,
                     const QString& key, const QString& text);
    // Ends the sender's command whose deadline came first, if it has come; false when none has.
    bool giveWayToNewer(const MemberRecord* sender, CommandClock::time_point now);
    void erase(QHash<QString, PendingCommand>::iterator pending);

    CoreAccess& m_core;
    QHash<QString, PendingCommand> m_pending; // by command key
    // Each sender's pending commands, earliest deadline first (ties in forwarding order): key by
    // deadline and sequence number.
    using ByDeadline = std::map<std::pair<CommandClock::time_point, quint64>, QString>;
    QHash<const MemberRecord*, ByDeadline> m_bySender;
    quint64 m_nextSequence = 0;
    int m_maxPendingPerSender = RelayLimits().maxPendingPerSender;
    Now m_now = [] { return CommandClock::now(); };
};
