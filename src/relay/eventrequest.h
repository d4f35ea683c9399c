#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

// An event a member sends to its group's events stream, as the command
// "event/" + time + "/" + value, read and checked without touching anything.
//
// time: when it happened, in seconds on the hub's LSL clock (the app adds the offset it learnt
// from clock_sync to its own clock); empty for "stamp it when it arrives". value: the event's
// text, everything after the second "/", slashes included.

namespace EventBounds {
// Largest event value in UTF-8 bytes: a marker names what happened; anything longer is data.
inline constexpr int maxValueBytes = 1024;
// How far an event's time may lie behind the hub's clock: an app that held an event through a
// short network outage still gets it recorded; older times are a wrong clock, not a late event.
inline constexpr std::chrono::seconds maxPast{60};
// And ahead of it: a synced clock is off by milliseconds, so anything further ahead is a wrong
// clock or a wrong unit (milliseconds sent as seconds).
inline constexpr std::chrono::seconds maxFuture{1};
} // namespace EventBounds

struct EventRequest {
    bool ok = false;
    QString failure; // the result_fail text when not ok
    QString value;
    double stamp = 0.0; // LSL clock seconds: the given time, or the arrival time
};

// Reads the parts of an "event/..." command (split at every "/"; the first is "event") that
// arrived when the hub's clock read `arrival`.
EventRequest readEventRequest(const QStringList& parts, double arrival);
