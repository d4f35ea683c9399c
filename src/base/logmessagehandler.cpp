#include "base/logmessagehandler.h"

#include "base/appinfo.h"
#include "base/boundedline.h"
#include "base/crashevidence.h"
#include "base/crashreporting.h"
#include "base/exedir.h"
#include "base/hubfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

namespace {

// Longest message text kept in a line of the file. Wider than the window's bound: the file
// also holds diagnostics such as the list of network interfaces, which runs to a few hundred
// characters per interface.
constexpr int maxFileLineChars = 2048;

const QString g_startStamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss"));

// Written once by the first message, on the main thread before any other thread exists;
// only read afterwards.
LogPaths g_logPaths;
QString g_crashDatabaseFolder;
// Set before the first message, if at all.
QString g_explicitLogFolder;

QMutex& fileMutex()
{
    static QMutex mutex;
    return mutex;
}

void appendLine(const QString& path, const QString& line)
{
    QMutexLocker locker(&fileMutex());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return; // this line is lost; the next message tries again
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    stream << line << "\r\n";
}

} // namespace

QString logLevelTag(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral(" [Debug] ");
    case QtWarningMsg:
        return QStringLiteral(" [Warning] ");
    case QtCriticalMsg:
        return QStringLiteral(" [Critical] ");
    case QtFatalMsg:
        return QStringLiteral(" [Fatal] ");
    case QtInfoMsg:
        return QStringLiteral(" [Info] ");
    }
    return QStringLiteral(" [Trace] ");
}

QString formatLogLine(const QDateTime& time, QtMsgType type, const char* file, int line,
                      const QString& text)
{
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + logLevelTag(type)
        + QStringLiteral(" %1").arg(QString::fromUtf8(file ? file : ""))
        + QStringLiteral("<%1>: ").arg(line) + text;
}

LogPaths prepareLogFolder(const QString& folder, const QString& startStamp)
{
    LogPaths paths;
    paths.folder = QDir::toNativeSeparators(folder);
    paths.file = paths.folder + QDir::separator() + QStringLiteral("log_") + startStamp
        + QStringLiteral(".txt");
    QDir dir(paths.folder);
    if (!dir.exists())
        dir.mkpath(QStringLiteral(".")); // a failure shows up as lost lines, nothing else
    return paths;
}

QString logStartStamp()
{
    return g_startStamp;
}

QString currentLogFilePath()
{
    return g_logPaths.file;
}

QString currentLogFolder()
{
    return g_logPaths.folder;
}

QString currentCrashDatabaseFolder()
{
    return g_crashDatabaseFolder;
}

void setLogFolder(const QString& folder)
{
    if (g_logPaths.file.isEmpty())
        g_explicitLogFolder = folder.isEmpty() ? QString() : QFileInfo(folder).absoluteFilePath();
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (g_logPaths.file.isEmpty()) {
        const QString exeDir = getExeDir();
        const QString appData = appDataFolder(QString::fromLatin1(AppInfo::productName));
        const bool installed = isInstalledCopy(exeDir, ownedByRunningUser(exeDir));
        g_logPaths = prepareLogFolder(
            chooseLogFolder(exeDir, installed, appData, g_explicitLogFolder, canWriteInto),
            g_startStamp);
        g_crashDatabaseFolder = QDir::toNativeSeparators(
            chooseCrashDatabaseFolder(exeDir, installed, appData, canWriteInto));
        setupCrashReporting(g_logPaths.file, g_crashDatabaseFolder,
                            QStringLiteral(KZM_CRASH_DATABASE),
                            QString::fromLatin1(AppInfo::productName),
                            QString::fromLatin1(AppInfo::version));
        // A crash of the run before left its record where this run keeps its own; from here
        // on a crash of this run leaves its evidence.
        rememberPreviousCrash(takePreviousCrash(g_crashDatabaseFolder));
        armCrashEvidence(g_logPaths.file, g_crashDatabaseFolder);
    }
    if (type == QtFatalMsg)
        setCrashReason("Qt fatal message");
    appendLine(g_logPaths.file,
               formatLogLine(QDateTime::currentDateTime(), type, context.file, context.line,
                             boundedLine(text, maxFileLineChars)));
}
