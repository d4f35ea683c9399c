#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// The crash evidence a log file holds, as the crash evidence tests of both platforms read it.
struct CrashLog {
    QByteArray line;           // the last crash line, without its line break; empty if none
    QList<QByteArray> frames;  // the backtrace's lines between it and "End of backtrace"
    bool ended = false;        // "End of backtrace" follows the crash line

    bool names(const QByteArray& text) const
    {
        for (const QByteArray& frame : frames) {
            if (frame.contains(text))
                return true;
        }
        return false;
    }
};

inline CrashLog readCrashLog(const QByteArray& log)
{
    CrashLog crash;
    const QList<QByteArray> lines = log.split('\n');
    int crashLine = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).contains(" [Fatal]  <0>: Crash: "))
            crashLine = i;
    }
    if (crashLine < 0)
        return crash;
    crash.line = lines.at(crashLine).chopped(lines.at(crashLine).endsWith('\r') ? 1 : 0);
    for (int i = crashLine + 1; i < lines.size(); ++i) {
        if (lines.at(i) == "End of backtrace\r") {
            crash.ended = true;
            break;
        }
        crash.frames << lines.at(i);
    }
    return crash;
}

inline QByteArray readFileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
