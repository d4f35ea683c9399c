#pragma once

#include "relay/liveness.h"

#include <QtGlobal>

#include <optional>

// The kernel's figures on a connected TCP socket's outgoing data, where the platform gives them
// (Linux); nothing elsewhere or on failure.
std::optional<TcpProgress> readTcpProgress(qintptr descriptor);
// Bytes the peer sent that the kernel holds and the hub has not read yet; 0 where unknown.
qint64 unreadBytes(qintptr descriptor);
