#pragma once

#include <QtGlobal>

#include <atomic>

// The relay's own figures for the status server: written by the relay core in the relay
// thread, read by the status server's thread at any time (relaxed atomics: each figure is
// exact on its own, and they are not read as one consistent set).
struct RelayCounters {
    std::atomic<int> clients{0};           // WebSocket clients connected
    std::atomic<int> applications{0};      // application groups registered (kept when empty)
    std::atomic<int> groupsWithMembers{0}; // of those, the ones with a member connected
    std::atomic<int> members{0};           // clients that registered or joined a group
    std::atomic<quint64> messagesReceived{0}; // text messages received from clients and handled
};
