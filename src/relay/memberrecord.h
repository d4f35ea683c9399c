#pragma once

#include "relay/clientid.h"

#include <QString>

class DataController;

// One client as a member of an application group, or (in the application list) the record an
// application was registered with. Entries live in their own allocation so that the relay's
// indexes can point at them while other entries come and go.
struct MemberRecord {
    ClientId client = 0; // for an application entry: the client that last attached to it
    QString appId;
    QString deviceType;
    QString model;
    QString serial;
    bool registered = false; // made by register_app (true) or join_app (false)
    int pendingCount = 0;    // commands this member sent that still await their result
    DataController* controller = nullptr; // owned; null unless the device type has one

    // deviceType|model|serial, as shown in notices and member lists.
    QString description() const
    {
        return deviceType + QLatin1Char('|') + model + QLatin1Char('|') + serial;
    }
};
