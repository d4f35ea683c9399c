/*
 * Bounds the timeout of a forwarded command (-5 becomes 100, 70000 becomes 60000) and builds its
 * lookup key.
 */
#include "relay/pendingcommand.h"

int clampTimeout(int timeout)
{
    if (timeout < 0)
        return int(timeoutForNegative.count());
    if (timeout >= longestTimeout.count())
        return int(longestTimeout.count());
    return timeout;
}

QString commandKey(const QString& appId, const QString& id)
{
    return appId + QLatin1Char('|') + id;
}
