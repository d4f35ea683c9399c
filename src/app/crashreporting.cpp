#include "app/crashreporting.h"

bool setupCrashReporting(const QString& databaseName, const QString& productName,
                         const QString& version)
{
    Q_UNUSED(databaseName)
    Q_UNUSED(productName)
    Q_UNUSED(version)
    return false; // no crash handler is wired in yet
}
