#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Everything the crash handler is started with, built from the executable's folder.
struct CrashReportingSetup {
    QString handlerPath;
    QString databasePath;
    QString metricsPath;
    QString uploadUrl;
    QMap<QString, QString> annotations; // ordered by key, as the handler receives them
    QStringList arguments;
    QStringList attachments;
};

// The crash service's per-database upload address.
QString crashUploadUrl(const QString& databaseName, const QString& domain);

// The crash handler's executable: in a folder named crashpad beside the executable's folder,
// joined by plain concatenation, so with no executable folder it starts at the root:
// exeDir + "\\..\\crashpad\\crashpad_handler.exe" on Windows,
// exeDir + "/../crashpad/crashpad_handler" elsewhere (crashreporting_win.cpp,
// crashreporting_unix.cpp).
QString crashHandlerPath(const QString& exeDir);

// Builds the handler's paths, upload address, annotations, arguments and attachments. The
// service domain, the upload key and the contact address are the compiled-in settings.
CrashReportingSetup makeCrashReportingSetup(const QString& exeDir, const QString& logFilePath,
                                            const QString& databaseName,
                                            const QString& productName, const QString& version);

// Opens (or creates) the crash database, switches uploads on and starts the handler. True when
// the handler started. Logs nothing: it runs before the log file is open.
bool startCrashReporting(const CrashReportingSetup& setup);

// Starts the out-of-process crash handler that writes minidumps into the crash database in
// databaseFolder (chooseCrashDatabaseFolder) and uploads them, with the given log file
// attached; the database's name, the product and its version are the compiled-in ones. True
// when the handler started.
bool setupCrashReporting(const QString& logFilePath, const QString& databaseFolder);
