/*
 * Takes CPU time from getrusage and, on Linux, resident memory from /proc/self/statm; a figure
 * whose source fails keeps its default of -1.
 */
#include "base/processfigures.h"

#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

ProcessFigures currentProcessFigures()
{
    ProcessFigures figures;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        figures.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                             + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
#ifdef Q_OS_LINUX
    // The second field of statm is the resident set in pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().split(' ');
        bool ok = false;
        // With fewer than two fields value(1) is an empty array, which does not convert, so ok is
        // false and residentBytes stays -1.
        const qint64 pages = fields.value(1).toLongLong(&ok);
        if (ok)
            figures.residentBytes = pages * qint64(sysconf(_SC_PAGESIZE));
    }
#endif
    return figures;
}
