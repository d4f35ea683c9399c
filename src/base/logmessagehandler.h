#pragma once

#include <QDateTime>
#include <QString>
#include <QtMessageHandler>

// The per-run log file: one line per message of any thread. Where it goes is chosen at start
// (hubfolders.h); the handler only writes.

// " [Debug] ", " [Warning] ", ... for a message type; " [Trace] " for any other value.
QString logLevelTag(QtMsgType type);

// One log line without its line break: time, level tag, " " + source file, "<line>: ", text.
QString formatLogLine(const QDateTime& time, QtMsgType type, const char* file, int line,
                      const QString& text);

struct LogPaths {
    QString folder;
    QString file;
};

// Builds the log file path in folder from the start stamp ("yyyy-MM-dd-hh-mm-ss"), and creates
// the folder (with its parents) when it is missing.
LogPaths prepareLogFolder(const QString& folder, const QString& startStamp);

// The process start time as used in the log file name, taken during static initialisation.
QString logStartStamp();

// Opens path for appending and makes it the file every later message goes to; the file stays
// open. False when it cannot be opened: messages are then lost until one finds it openable.
bool openLogFile(const QString& path);

// Installed with qInstallMessageHandler: writes each message as one line (formatLogLine) into
// the file openLogFile opened, whole among threads. A fatal message names itself as the reason
// of the crash that follows it.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
