#pragma once

#include "base/appversion.h"

#include <QtGlobal>

// Fixed identity of the hub, shared by the log file set-up, crash reporting, the stream
// metadata, the status pages, the window and the transport.
namespace AppInfo {
inline constexpr const char* productName = "KZM_BCI_TOOLS";
// The project's version in the build files, written into appversion.h by CMake.
inline constexpr const char* version = projectVersion;
// The port clients connect to unless the command line or the window says otherwise.
inline constexpr quint16 serverPort = 13145;
// The WebSocket server's name, which the platform sends in its handshake replies.
inline constexpr const char* serverName = "KazmiraServer";
} // namespace AppInfo
