/*
 * Finds the executable's folder through /proc and a library's file through the dynamic loader.
 */
#include "base/exedir.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

QString getExeDir()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return QString();
    // readlink adds no terminating null, so the length is passed along.
    const QString path = QString::fromLocal8Bit(buffer, int(length));
    const int cut = path.lastIndexOf(QLatin1Char('/'));
    // "/hub" gives cut 0 and thus an empty text, like a failure.
    return cut <= 0 ? QString() : path.left(cut);
}

QString fileOfAddress(const void* address)
{
    Dl_info info;
    if (address && dladdr(address, &info) != 0 && info.dli_fname)
        return QString::fromLocal8Bit(info.dli_fname);
    return QString();
}
