#pragma once

#include "base/logmessagehandler.h"
#include "base/writablefolder.h"

#include <QString>
#include <QStringList>

// Where the hub writes its log file, its crash database and its crash record. A self-contained
// copy (the build tree, a folder unpacked for it alone) writes beside its executable, as it
// always has; an installed copy never writes into the folder it was installed in, whoever runs
// it, and writes into the user's application data folder instead (the service's state folder
// when run by the packaged unit).

// The user's application data folder for this program on this machine
// (QStandardPaths::AppLocalDataLocation: %LOCALAPPDATA%\KZM_BCI_TOOLS on Windows,
// ~/.local/share/KZM_BCI_TOOLS elsewhere). Before the application object exists Qt knows no
// application name and would answer with the data folder shared by all programs, so an unnamed
// application is named applicationName first; the application object keeps that name.
QString appDataFolder(const QString& applicationName);

// True when the executable's folder is a system program folder (hubfolders_unix.cpp,
// hubfolders_win.cpp). On Windows: a folder in the program folders (%ProgramFiles%,
// %ProgramFiles(x86)%, %ProgramW6432%) or in the system folder (%SystemRoot%). Elsewhere: a
// folder "bin" or "sbin" directly in the root, in a folder named "usr", in "usr/local", or in a
// package folder of "/opt" ("/opt/<package>/bin"); the folders above "usr" are not looked at,
// so a package unpacked into a scratch root ("<root>/usr/bin") or a chroot counts as installed
// too.
bool isSystemProgramFolder(const QString& exeDir);

// True when path is one of folders or lies inside one, compared as Windows compares paths:
// either separator, letters in any case. Empty entries are skipped.
bool isInsideAnyFolder(const QString& path, const QStringList& folders);

// True when the copy must not write beside its executable: its folder is unknown, is a
// system program folder, or is not owned by the user the hub runs as (another user's files,
// or root's installation run by a lab user; root running a user's copy would leave files the
// user cannot remove).
bool isInstalledCopy(const QString& exeDir, bool exeDirOwnedByRunningUser);

// Whether the user the process runs as (its effective user) owns folder. True on Windows,
// where access lists, not owners, decide.
bool ownedByRunningUser(const QString& folder);

// The log folder: explicitFolder when one is given (the user asked for it, so it is taken as
// it is); else "log" beside the executable when the copy is self-contained and that folder is
// writable; else "log" in appDataDir.
QString chooseLogFolder(const QString& exeDir, bool installed, const QString& appDataDir,
                        const QString& explicitFolder, const WritableFolderProbe& writable);

// The crash database folder (which also keeps the crash record): the executable's folder
// itself when the copy is self-contained and that folder is writable; else "crash-reports" in
// appDataDir.
QString chooseCrashDatabaseFolder(const QString& exeDir, bool installed, const QString& appDataDir,
                                  const WritableFolderProbe& writable);

// Names the folders in use; the end of the log line right after the start line (startupLine).
QString foldersInUseText(const QString& logFolder, const QString& crashDatabaseFolder);

// The folders this run writes into, as chosen at its start.
struct RunFolders {
    LogPaths log;          // the log folder (created) and this run's log file in it
    QString crashDatabase; // the crash database, which also keeps the crash record
};

// Chooses the log and crash database folders for this executable and user (askedLogFolder from
// --log-dir, relative to the current folder; empty: the usual choice), and creates the log
// folder. The log file is named for the process's start (logStartStamp). Call it before the
// application object exists: it names the application for its data folder.
RunFolders chooseRunFolders(const QString& askedLogFolder);
