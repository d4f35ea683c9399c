#pragma once

#include "relay/clientid.h"
#include "relay/memberrecord.h"

#include <QString>
#include <QVector>

// What the command relay and the native-data channel ask of the relay core: a group's members,
// frames and results to send and window-log lines (the member they serve is handed to them). The relay core
// implements it and owns both parts, so it outlives them; every call happens in the relay
// thread.
class CoreAccess
{
public:
    // The members of the application group in joining order; empty for an unknown group.
    virtual const QVector<MemberRecord*>& groupMembers(const QString& appId) const = 0;
    // One text frame for one client.
    virtual void send(ClientId client, const QString& text) = 0;
    // The reply to a command: result_ok or result_fail with text, logged with the client's
    // application.
    virtual void sendResult(ClientId client, const QString& id, bool ok, const QString& text) = 0;
    // The type/value message to every member of appId.
    virtual void broadcastMessage(const QString& appId, const QString& type,
                                  const QString& text) = 0;
    // One line for the window log; dropped while nothing reads the log.
    virtual void log(const QString& text) = 0;

protected:
    ~CoreAccess() = default;
};
