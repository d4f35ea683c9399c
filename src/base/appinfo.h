#pragma once

#include <QtGlobal>

// Fixed identity of the hub, shared by the log file set-up and crash reporting.
namespace AppInfo {
inline constexpr const char* productName = "KZM_BCI_TOOLS";
inline constexpr const char* version = "1.0.16";
inline constexpr quint16 serverPort = 13145;
inline constexpr const char* serverName = "KazmiraServer";
} // namespace AppInfo
