/*
 * Joins program, liblsl and folder details into one log line.
 */
#include "base/startupline.h"

#include "base/hubfolders.h"

QString startupLine(const QString& productName, const QString& version, int lslLibraryVersion,
                    const QString& logFolder, const QString& crashDatabaseFolder)
{
    // 116 splits into 1 and 16, giving "liblsl 1.16".
    const QString lsl = lslLibraryVersion > 0
        ? QStringLiteral("liblsl %1.%2").arg(lslLibraryVersion / 100).arg(lslLibraryVersion % 100)
        : QStringLiteral("no liblsl");
    // The folder text is appended after arg() has run, so a "%1" in a path stays as it is.
    return QStringLiteral("%1 %2, %3; ").arg(productName, version, lsl)
        + foldersInUseText(logFolder, crashDatabaseFolder);
}
