#pragma once

#include "relay/clientid.h"

#include <QString>

#include <chrono>

struct MemberRecord;

// The clock command deadlines are read on: steady, so a change of the wall clock neither
// expires commands early nor keeps them from expiring.
using CommandClock = std::chrono::steady_clock;

// A forwarded command that awaits its result, kept by the command relay under its key; lives
// in the relay thread.
struct PendingCommand {
    MemberRecord* sender = nullptr;
    ClientId receiver = 0; // the only client whose result ends the command
    QString id;
    // When forwarded, plus the timeout. Past it the command may also give way to a newer one
    // of its sender at the pending bound; before it, only its result or its sender leaving
    // ends it.
    CommandClock::time_point deadline;
    quint64 sequence = 0; // forwarding order: tells apart commands with the same deadline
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
