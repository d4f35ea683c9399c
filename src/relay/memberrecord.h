#pragma once

#include <QHash>
#include <QString>

class KZDataController;
class QWebSocket;

// A command a member sent that still awaits its result.
struct PendingCommand {
    QString key;         // sender's appId + "|" + command id
    qint64 deadline = 0; // ms since the epoch when forwarded, plus the timeout; informational
};

// One client as a member of an application group. Entries live in their own allocation so
// that the relay's indexes can point at them while other entries come and go.
struct MemberRecord {
    QWebSocket* socket = nullptr; // not owned; the transport owns sockets
    QString appId;
    QString deviceType;
    QString model;
    QString serial;
    bool registered = false; // made by register_app (true) or join_app (false)
    QHash<QString, PendingCommand> openCommands; // by command id
    KZDataController* controller = nullptr;      // owned; null unless the device type has one

    // deviceType|model|serial, as shown in notices and member lists.
    QString description() const
    {
        return deviceType + QLatin1Char('|') + model + QLatin1Char('|') + serial;
    }
};
