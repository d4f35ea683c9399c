#include "base/hubfolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

QString appDataFolder(const QString& applicationName)
{
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(applicationName);
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString chooseLogFolder(const QString& exeDir, const QString& appDataDir,
                        const QString& explicitFolder, const WritableFolderProbe& writable)
{
    if (!explicitFolder.isEmpty())
        return explicitFolder;
    if (!exeDir.isEmpty()) {
        const QString beside = exeDir + QStringLiteral("/log");
        if (writable(beside))
            return beside;
    }
    return appDataDir + QStringLiteral("/log");
}

QString chooseCrashDatabaseFolder(const QString& exeDir, const QString& appDataDir,
                                  const WritableFolderProbe& writable)
{
    if (!exeDir.isEmpty() && writable(exeDir))
        return exeDir;
    return appDataDir + QStringLiteral("/crash-reports");
}

QString foldersInUseText(const QString& logFolder, const QString& crashDatabaseFolder)
{
    return QStringLiteral("log folder: %1; crash database: %2")
        .arg(QDir::toNativeSeparators(logFolder), QDir::toNativeSeparators(crashDatabaseFolder));
}
