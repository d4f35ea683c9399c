#include "base/logmessagehandler.h"

#include "base/boundedline.h"
#include "base/crashevidence.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Longest message text kept in a line of the file. Wider than the window's bound: the file
// also holds diagnostics such as the list of network interfaces, which runs to a few hundred
// characters per interface.
constexpr int maxFileLineChars = 2048;

const QString g_startStamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss"));

// The open log file, its path, and the lock that keeps each line whole among threads.
struct LogFile {
    QMutex mutex;
    QString path;
    QFile file;
};

LogFile& logFile()
{
    static LogFile log;
    return log;
}

// Writes one line; the file is opened once and stays open. Each line is handed to the system
// at once (no buffer of lines in the process), so the crash handler's own lines, written
// through a descriptor of their own, follow the last message in order.
void appendLine(const QString& line)
{
    LogFile& log = logFile();
    QMutexLocker locker(&log.mutex);
    if (!log.file.isOpen()) {
        if (log.path.isEmpty())
            return; // no log file opened yet
        log.file.setFileName(log.path);
        if (!log.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return; // this line is lost; the next message tries again
    }
    QByteArray bytes = line.toUtf8();
    bytes.append("\r\n", 2);
    if (log.file.write(bytes) != bytes.size())
        log.file.close(); // a failing file is opened afresh for the next line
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

bool openLogFile(const QString& path)
{
    LogFile& log = logFile();
    QMutexLocker locker(&log.mutex);
    if (log.file.isOpen())
        log.file.close();
    log.path = path;
    log.file.setFileName(path);
    return log.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg)
        setCrashReason("Qt fatal message");
    appendLine(formatLogLine(QDateTime::currentDateTime(), type, context.file, context.line,
                             boundedLine(text, maxFileLineChars)));
    if (type == QtFatalMsg)
        reportFatalMessage();
}
