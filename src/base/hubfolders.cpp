#include "base/hubfolders.h"

#include "base/appinfo.h"
#include "base/exedir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

QString appDataFolder(const QString& applicationName)
{
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(applicationName);
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool isSystemProgramFolder(const QString& exeDir)
{
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(exeDir));
    const QStringList parts = path.split(QLatin1Char('/'));
    // parts[0] is empty for an absolute path: "/usr/bin" -> "", "usr", "bin".
    const int n = parts.size();
    if (n < 2 || (parts.last() != QLatin1String("bin") && parts.last() != QLatin1String("sbin")))
        return false;
    const QString parent = parts.at(n - 2);
    if (n == 2 && parent.isEmpty())
        return true; // "/bin"
    if (parent == QLatin1String("usr"))
        return true;
    if (parent == QLatin1String("local") && n >= 3 && parts.at(n - 3) == QLatin1String("usr"))
        return true;
    return n == 4 && parts.at(0).isEmpty() && parts.at(1) == QLatin1String("opt");
}

bool isInstalledCopy(const QString& exeDir, bool exeDirOwnedByRunningUser)
{
    return exeDir.isEmpty() || !exeDirOwnedByRunningUser || isSystemProgramFolder(exeDir);
}

bool ownedByRunningUser(const QString& folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder)
    return true;
#else
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return info.st_uid == ::geteuid();
#endif
}

QString chooseLogFolder(const QString& exeDir, bool installed, const QString& appDataDir,
                        const QString& explicitFolder, const WritableFolderProbe& writable)
{
    if (!explicitFolder.isEmpty())
        return explicitFolder;
    if (!installed && !exeDir.isEmpty()) {
        const QString beside = exeDir + QStringLiteral("/log");
        if (writable(beside))
            return beside;
    }
    return appDataDir + QStringLiteral("/log");
}

QString chooseCrashDatabaseFolder(const QString& exeDir, bool installed, const QString& appDataDir,
                                  const WritableFolderProbe& writable)
{
    if (!installed && !exeDir.isEmpty() && writable(exeDir))
        return exeDir;
    return appDataDir + QStringLiteral("/crash-reports");
}

QString foldersInUseText(const QString& logFolder, const QString& crashDatabaseFolder)
{
    return QStringLiteral("log folder: %1; crash database: %2")
        .arg(QDir::toNativeSeparators(logFolder), QDir::toNativeSeparators(crashDatabaseFolder));
}

RunFolders chooseRunFolders(const QString& askedLogFolder)
{
    const QString exeDir = getExeDir();
    const QString appData = appDataFolder(QString::fromLatin1(AppInfo::productName));
    const bool installed = isInstalledCopy(exeDir, ownedByRunningUser(exeDir));
    const QString asked =
        askedLogFolder.isEmpty() ? QString() : QFileInfo(askedLogFolder).absoluteFilePath();
    RunFolders folders;
    folders.log = prepareLogFolder(chooseLogFolder(exeDir, installed, appData, asked, canWriteInto),
                                   logStartStamp());
    folders.crashDatabase = QDir::toNativeSeparators(
        chooseCrashDatabaseFolder(exeDir, installed, appData, canWriteInto));
    return folders;
}
