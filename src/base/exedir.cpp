#include "base/exedir.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

QString getExeDir()
{
#ifdef Q_OS_WIN
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return QString();
    const QString path = QString::fromWCharArray(buffer, int(length));
    const int cut = path.lastIndexOf(QLatin1Char('\\'));
    return cut < 0 ? QString() : path.left(cut);
#else
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return QString();
    const QString path = QString::fromLocal8Bit(buffer, int(length));
    const int cut = path.lastIndexOf(QLatin1Char('/'));
    return cut <= 0 ? QString() : path.left(cut);
#endif
}
