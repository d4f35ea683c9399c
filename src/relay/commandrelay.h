#pragma once

#include "relay/clientid.h"
#include "relay/pendingcommand.h"
#include "relay/relaylimits.h"

#include <QHash>
#include <QString>

class CoreAccess;
struct MemberRecord;
struct RelayMessage;

// The command relay: forwards a member's command to one member of its group and routes the
// result back to the sender, keeping each forwarded command until its result comes or its
// sender leaves. Owned by the relay core, which it reaches only through CoreAccess; lives in
// the relay thread.
class CommandRelay
{
public:
    explicit CommandRelay(CoreAccess& core) : m_core(core) {}

    // The bound on commands one member may have pending; the default until set.
    void setMaxPendingPerSender(int bound) { m_maxPendingPerSender = bound; }

    // A command with a target (isResult false) or a result_ok/result_fail (isResult true)
    // from client; text is the frame exactly as received.
    void relay(ClientId client, bool isResult, const RelayMessage& message,
               const QString& text);
    // The member leaves: the commands it sent end. Call before its record goes.
    void dropCommandsOf(const MemberRecord* sender);

private:
    void forward(ClientId client, MemberRecord* sender, const RelayMessage& message,
                 const QString& key, const QString& text);
    void routeResult(ClientId client, const QString& appId, const QString& id,
                     const QString& key, const QString& text);

    CoreAccess& m_core;
    QHash<QString, PendingCommand> m_pending; // by command key
    int m_maxPendingPerSender = RelayLimits().maxPendingPerSender;
};
