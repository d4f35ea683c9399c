#pragma once

#include <QString>

// Starts the out-of-process crash handler that writes minidumps into a crash database beside
// the executable and uploads them, with the log file attached. True when the handler started.
bool setupCrashReporting(const QString& databaseName, const QString& productName,
                         const QString& version);
