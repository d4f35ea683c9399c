/*
 * Builds the text that tells people where to reach the hub; headlessStartLines gets its URL from
 * connectionUrl, so both give clients the same form.
 */
#include "base/connectionurl.h"

QString connectionUrl(bool tls, const QString& address, const QString& port,
                      const QString& appId, const QByteArray& token)
{
    // The parts are joined as given, without percent-encoding, so address and appId must already
    // be fit for a URL.
    QString url = (tls ? QStringLiteral("wss://") : QStringLiteral("ws://")) + address
                  + QLatin1Char(':') + port + QStringLiteral("?app=") + appId;
    if (!token.isEmpty())
        url += QStringLiteral("&token=") + QString::fromLatin1(token);
    return url;
}

QStringList headlessStartLines(const HeadlessPlaces& places)
{
    const QString address =
        places.address.isEmpty() ? QStringLiteral("127.0.0.1") : places.address;
    // An empty token makes connectionUrl leave out "&token=", so a token from a file never enters
    // this string and the placeholder below can take its place.
    QString url = connectionUrl(places.tls, address, QString::number(places.port),
                                QStringLiteral("NewApp"),
                                places.tokenOn && places.tokenGenerated ? places.token
                                                                        : QByteArray());
    if (places.tokenOn && !places.tokenGenerated)
        url += QStringLiteral("&token=<the token in %1>").arg(places.tokenFile);
    QString status = QStringLiteral("none");
    if (places.statusPort > 0) {
        status = QStringLiteral("http://%1:%2/").arg(address).arg(places.statusPort);
        // This URL has no query yet, hence "?" and not "&".
        if (places.tokenOn)
            status += QStringLiteral("?token=<the pairing token>");
    }
    return {QStringLiteral("Connection URL: ") + url, QStringLiteral("Status page: ") + status,
            QStringLiteral("Log file: ") + places.logFile};
}
