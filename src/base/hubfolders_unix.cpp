/*
 * Judges on Unix whether the executable sits in a system folder, by the path's text alone, and
 * whether the effective user owns a folder, by asking the file system.
 */
#include "base/hubfolders.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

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
    // "/opt/hub/bin" splits into "", "opt", "hub", "bin", four parts; "/opt/bin" has three and
    // does not count.
    return n == 4 && parts.at(0).isEmpty() && parts.at(1) == QLatin1String("opt");
}

bool ownedByRunningUser(const QString& folder)
{
    struct stat info;
    // A folder that cannot be examined counts as not owned, which makes isInstalledCopy answer
    // true.
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return info.st_uid == ::geteuid();
}
