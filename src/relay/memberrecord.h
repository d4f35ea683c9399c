#pragma once

#include "relay/clientid.h"

#include <QString>

// One client as a member of an application group. Records live in their own allocation so
// that the relay's indexes can point at them while other records come and go. Owned by the
// relay core from the client's register or join until it leaves; lives in the relay thread.
struct MemberRecord {
    ClientId client = 0;
    QString appId;
    QString deviceType;
    QString model;
    QString serial;
    bool registered = false; // made by register_app (true) or join_app (false)

    // deviceType|model|serial, as shown in notices and member lists.
    QString description() const
    {
        return deviceType + QLatin1Char('|') + model + QLatin1Char('|') + serial;
    }
};
