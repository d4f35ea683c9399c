#pragma once

#include "relay/clientid.h"

#include <QString>

#include <chrono>

struct MemberRecord;

// A forwarded command that awaits its result, kept by the command relay under its key; lives
// in the relay thread.
struct PendingCommand {
    MemberRecord* sender = nullptr;
    ClientId receiver = 0; // the only client whose result ends the command
    QString id;
    qint64 deadline = 0; // ms since the epoch when forwarded, plus the timeout; informational
};

// The timeout a command given with a negative one is recorded with.
constexpr std::chrono::milliseconds timeoutForNegative{100};
// The longest timeout a command is recorded with.
constexpr std::chrono::milliseconds longestTimeout{60000};

// The timeout (ms) a forwarded command is recorded with: a negative value becomes
// timeoutForNegative, a value of longestTimeout or more becomes longestTimeout, anything else
// (0 included) stays.
int clampTimeout(int timeout);

// The key under which a group's pending command is stored: appId + "|" + command id. A result
// finds its command through the key built from the responder's application and the result id.
QString commandKey(const QString& appId, const QString& id);
