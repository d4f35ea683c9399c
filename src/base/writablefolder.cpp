#include "base/writablefolder.h"

#include <QDir>
#include <QTemporaryFile>

bool canWriteInto(const QString& folder)
{
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    QTemporaryFile probe(folder + QStringLiteral("/.write-probe-XXXXXX"));
    return probe.open(); // removed again when probe goes out of scope
}
