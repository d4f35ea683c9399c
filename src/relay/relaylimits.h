#pragma once

#include "relay/liveness.h"

#include <QtGlobal>

#include <chrono>

// What one client can make the relay hold. The hub listens on every interface without a
// login, so each of these is the most one peer (or all of them together) can cost. The
// defaults leave a wide margin above what legitimate clients send: the largest device packet
// and data description are a few KiB.
struct RelayLimits {
    // Largest incoming frame and largest incoming message (all fragments together); past
    // either the connection is closed with 1009 (message too big).
    quint64 maxFrameBytes = 1 << 20;
    quint64 maxMessageBytes = 1 << 20;
    // Bytes the hub holds for one client that it has not yet handed to the kernel; past it the
    // client is dropped as a reader that does not keep up (1008, policy violation).
    qint64 maxQueuedBytes = 8 << 20;
    // Open client connections; one more is closed right after its handshake with 1013 (try
    // again later).
    int maxConnections = 1024;
    // Commands one member has forwarded that await their result.
    int maxPendingPerSender = 1024;
    // Members of one application group.
    int maxMembersPerGroup = 256;
    // Application entries, with or without members. Past it the oldest entry without members
    // makes room; only when every entry has members is a registration refused.
    int maxApps = 4096;
    // How often a quiet client is pinged, and how long a client that answers nothing is kept.
    LivenessTimes liveness;
    // Time a new connection has to send its whole request head (with TLS: to finish the TLS
    // handshake too); past it the connection is cut. The WebSocket library's own server allows
    // the same.
    std::chrono::milliseconds headTimeout{10000};
};
