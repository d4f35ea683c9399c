#pragma once

#include "base/writablefolder.h"

#include <QString>

// Where the hub writes its log file and its crash database. A copy unpacked anywhere writes
// beside its executable, as it always has; an installed copy in a read-only place writes into
// the user's application data folder instead.

// The user's application data folder for this program (QStandardPaths::AppDataLocation).
// Before the application object exists Qt knows no application name and would answer with the
// data folder shared by all programs, so an unnamed application is named applicationName
// first; the application object keeps that name.
QString appDataFolder(const QString& applicationName);

// The log folder: explicitFolder when one is given (the user asked for it, so it is taken as
// it is); else "log" beside the executable when writable; else "log" in appDataDir. An empty
// exeDir (the executable's folder is unknown) goes straight to appDataDir.
QString chooseLogFolder(const QString& exeDir, const QString& appDataDir,
                        const QString& explicitFolder, const WritableFolderProbe& writable);

// The crash database folder: the executable's folder itself when writable; else
// "crash-reports" in appDataDir.
QString chooseCrashDatabaseFolder(const QString& exeDir, const QString& appDataDir,
                                  const WritableFolderProbe& writable);

// Names the folders in use; the end of the log line right after the start line (startupLine).
QString foldersInUseText(const QString& logFolder, const QString& crashDatabaseFolder);
