#pragma once

#include <QtGlobal>

#include <chrono>

// How the relay tells a live client from one that has vanished without closing (a phone that
// roamed, slept or lost its link: no FIN or RST ever reaches the hub).
//
// Defaults for phones on Wi-Fi: a ping every 5 s costs a few bytes and wakes nothing a
// streaming phone does not wake anyway; 20 s of silence is four unanswered pings, which rides
// out an access-point roam or a power-save burst (a few seconds) yet frees the group and the
// device's LSL streams well before a user gives up waiting.
struct LivenessTimes {
    // Every client not heard from within one interval gets a ping at its end.
    std::chrono::milliseconds interval{5000};
    // A client silent this long is dropped at an interval's end: after at least the timeout
    // and less than the timeout rounded up to whole intervals plus one interval of silence
    // (20 to 25 s with the defaults).
    std::chrono::milliseconds timeout{20000};
};

// What one interval's end does with one client.
enum class LivenessAction { None, Ping, Drop };

struct LivenessVerdict {
    LivenessAction action = LivenessAction::None;
    std::chrono::milliseconds lastHeard{0}; // the client's new "last heard" time
};

// The rule, at an interval's end `now` for a client last heard at `lastHeard` (both on one
// monotonic clock). `heardSince` is true when anything proved the client alive since the last
// interval's end: a frame, a pong, or the kernel taking more of a backlog the client had not
// yet read (it acknowledged data, so it reads; a pong can wait behind that backlog). A client
// heard from gets no ping; one silent for the timeout is dropped; any other one is pinged.
// `sinceLastCheck` is the time since the last interval's end: what it exceeds the interval by,
// the relay's loop was busy and read nobody, so that much is not counted as the client's
// silence (a hub held up for seconds must not drop the clients it did not read meanwhile).
LivenessVerdict judgeLiveness(std::chrono::milliseconds now, std::chrono::milliseconds lastHeard,
                              bool heardSince, std::chrono::milliseconds sinceLastCheck,
                              const LivenessTimes& times);

// What the kernel knows of one connection's outgoing data, read at an interval's end.
struct TcpProgress {
    quint64 acknowledged = 0; // bytes the peer has acknowledged since the connection began
    quint64 queued = 0;       // bytes in the kernel not yet acknowledged (sent or not)
};

// Whether the peer read while data waited for it: the kernel held unacknowledged data at the
// last interval's end and the peer has acknowledged more since. A peer whose application
// stopped reading stops acknowledging once its receive window is full, so this is no proof of
// life for a peer that only ever gets a few bytes (those are acknowledged at once and leave
// nothing queued at an interval's end); it proves a reader working through a backlog alive.
bool readWhileQueued(const TcpProgress& before, const TcpProgress& now);
