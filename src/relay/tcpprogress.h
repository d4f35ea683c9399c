#pragma once

#include "relay/liveness.h"

#include <QtGlobal>

#include <optional>

// The kernel's figures on a connected TCP socket's outgoing data, where the platform gives them
// (Linux); nothing elsewhere or on failure.
std::optional<TcpProgress> readTcpProgress(qintptr descriptor);
