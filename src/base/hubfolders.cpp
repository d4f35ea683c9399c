/*
 * Decides where a run writes its log and crash files. chooseRunFolders gathers the facts
 * (executable folder, data folder, ownership) and feeds them to the two choose functions, which
 * test folders only through the probe they are given. One installed flag steers both choices, but
 * each falls back by itself, so the log can land beside the executable while the crash database
 * goes to the data folder, or the reverse.
 */
#include "base/hubfolders.h"

#include "base/appinfo.h"
#include "base/exedir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

QString appDataFolder(const QString& applicationName)
{
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(applicationName);
    // The machine's own ("local") data folder: on Windows %LOCALAPPDATA%, not the roaming
    // folder a domain copies from machine to machine at every logon (logs, crash records and
    // recordings belong to the PC that wrote them); elsewhere the same folder as
    // AppDataLocation.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

namespace {

// A Windows path with forward slashes, cleaned; the same on every platform, so the rule is
// tested everywhere.
QString slashedWindowsPath(const QString& path)
{
    return QDir::cleanPath(QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')));
}

} // namespace

bool isInsideAnyFolder(const QString& path, const QStringList& folders)
{
    const QString inner = slashedWindowsPath(path);
    for (const QString& folder : folders) {
        // An unset variable can supply an empty entry. It would turn into "/" below and match
        // every UNC path, since those start with slashes.
        if (folder.isEmpty())
            continue;
        QString outer = slashedWindowsPath(folder);
        if (inner.compare(outer, Qt::CaseInsensitive) == 0)
            return true;
        // The closing slash keeps siblings out: for "C:/Program Files", "c:/program files/hub" is
        // inside but "C:/Program Files Extra/hub" is not. A root may already end in one.
        if (!outer.endsWith(QLatin1Char('/')))
            outer += QLatin1Char('/');
        if (inner.startsWith(outer, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool isInstalledCopy(const QString& exeDir, bool exeDirOwnedByRunningUser)
{
    return exeDir.isEmpty() || !exeDirOwnedByRunningUser || isSystemProgramFolder(exeDir);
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
    // The probe stands last, so the folder of an installed copy is not even probed.
    if (!installed && !exeDir.isEmpty() && writable(exeDir))
        return exeDir;
    return appDataDir + QStringLiteral("/crash-reports");
}

QString foldersInUseText(const QString& logFolder, const QString& crashDatabaseFolder)
{
    // One arg call with both texts fills the places in a single pass, so a "%2" inside the log
    // folder's name stays as it is.
    return QStringLiteral("log folder: %1; crash database: %2")
        .arg(QDir::toNativeSeparators(logFolder), QDir::toNativeSeparators(crashDatabaseFolder));
}

RunFolders chooseRunFolders(const QString& askedLogFolder)
{
    const QString exeDir = getExeDir();
    const QString appData = appDataFolder(QString::fromLatin1(AppInfo::productName));
    const bool installed = isInstalledCopy(exeDir, ownedByRunningUser(exeDir));
    // Made absolute at once, so a later change of the current folder cannot move the log.
    const QString asked =
        askedLogFolder.isEmpty() ? QString() : QFileInfo(askedLogFolder).absoluteFilePath();
    RunFolders folders;
    folders.log = prepareLogFolder(chooseLogFolder(exeDir, installed, appData, asked, canWriteInto),
                                   logStartStamp());
    folders.crashDatabase = QDir::toNativeSeparators(
        chooseCrashDatabaseFolder(exeDir, installed, appData, canWriteInto));
    return folders;
}
