/*
 * Brings an origin into one spelling, so that two origins can be compared as plain text. QUrl
 * takes it apart, and the result is rebuilt from scheme, host and port alone.
 */
#include "base/weborigin.h"

#include <QUrl>

namespace {

// The scheme's own port, which an origin does not name.
int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    return -1;
}

} // namespace

QString normaliseOrigin(const QString& origin)
{
    if (origin == QLatin1String("null"))
        return origin;
    const QUrl url(origin, QUrl::StrictMode);
    // A single "/" as path is accepted and dropped from the result.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || !(url.path().isEmpty() || url.path() == QLatin1String("/"))
        || !origin.contains(QLatin1String("://")))
        return QString();
    const QString scheme = url.scheme().toLower();
    QString host = url.host().toLower();
    // QUrl gives an IPv6 host without its brackets; they must return, or the port's colon would
    // blend into the address.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString normal = scheme + QLatin1String("://") + host;
    const int port = url.port();
    // port() is -1 when none is named. On https 443 is dropped and 8443 stays; a scheme without a
    // known default keeps any port.
    if (port >= 0 && port != defaultPort(scheme))
        normal += QLatin1Char(':') + QString::number(port);
    return normal;
}

