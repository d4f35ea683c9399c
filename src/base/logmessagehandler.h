#pragma once

#include <QDateTime>
#include <QString>
#include <QtMessageHandler>

// The per-run log file: one line per message of any thread, in a folder "log" beside the
// executable of a self-contained copy, else in the user's data folder (chooseLogFolder).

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

// Path of this run's log file; empty until the first message has been handled.
QString currentLogFilePath();

// The folders this run writes into, chosen by the first message; empty until then.
QString currentLogFolder();
QString currentCrashDatabaseFolder();

// Puts this run's log file into folder (a relative one is taken from the current folder)
// instead of choosing the folder as usual. Only a call before the first message counts; an
// empty folder keeps the usual choice.
void setLogFolder(const QString& folder);

// Installed with qInstallMessageHandler. The first message runs the one-time set-up (log
// paths, folder, crash reporting, the previous run's crash record, this run's crash evidence:
// crashevidence.h); it must be emitted before any other thread exists. A fatal message names
// itself as the reason of the crash that follows it.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
