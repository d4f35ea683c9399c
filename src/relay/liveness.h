#pragma once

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
LivenessVerdict judgeLiveness(std::chrono::milliseconds now, std::chrono::milliseconds lastHeard,
                              bool heardSince, const LivenessTimes& times);
