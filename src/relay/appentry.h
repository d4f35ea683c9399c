#pragma once

#include "relay/clientid.h"

#include <QString>

// One registered application in the relay core's list: its id, which stays joinable after its
// members have left, and the client that last attached to it. Owned by the relay core (one
// per application group); lives in the relay thread.
struct AppEntry {
    QString appId;
    // The client that registered the application or last re-attached to it. Only recorded:
    // never used to send, and may name a client that has gone.
    ClientId client = 0;
};
