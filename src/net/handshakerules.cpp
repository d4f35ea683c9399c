/*
 * Decides from the bytes of a request head whether a connection may go on, and words the refusal
 * if not. requestHeadEnd finds where the head stops, parseRequestHead splits it into a
 * RequestHead, and decideHandshake checks size, form, origin and token in that order, so the first
 * failing check gives the reason. refusalText and refusalResponse turn that reason into text and
 * an HTTP answer. Nothing is kept between calls: token, allowed origins and own addresses arrive
 * in HandshakeRules.
 */
#include "net/handshakerules.h"

#include <QHostAddress>

namespace {

const QByteArray endOfHead = QByteArrayLiteral("\r\n\r\n");

// The host of a normalised origin, without the brackets of an IPv6 address, and its scheme.
void splitOrigin(const QString& origin, QString* scheme, QString* host)
{
    // The origin must contain "://": without it indexOf gives -1 and left(-1) returns the whole
    // text. decideHandshake therefore keeps "null" away from here.
    const int colon = origin.indexOf(QLatin1String("://"));
    *scheme = origin.left(colon);
    QString rest = origin.mid(colon + 3);
    if (rest.startsWith(QLatin1Char('['))) {
        *host = rest.mid(1, rest.indexOf(QLatin1Char(']')) - 1);
        return;
    }
    const int portColon = rest.indexOf(QLatin1Char(':'));
    *host = portColon < 0 ? rest : rest.left(portColon);
}

// Whether the normalised origin is a page served by this computer: http or https on
// localhost, a loopback address or one of the hub's own addresses, any port. Pages that the
// lab serves itself next to the hub come from such an origin; a page of any other site does
// not, and a name that only resolves to the hub (DNS rebinding) is not one of them either.
bool isOwnOrigin(const QString& origin, const QStringList& ownHosts)
{
    QString scheme;
    QString host;
    splitOrigin(origin, &scheme, &host);
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (host == QLatin1String("localhost"))
        return true;
    // QHostAddress parses address literals only and looks up no names, so a host name other than
    // localhost ends at the isNull check.
    const QHostAddress address(host);
    if (address.isNull())
        return false;
    if (address.isLoopback())
        return true;
    for (const QString& own : ownHosts) {
        if (QHostAddress(own).isEqual(address, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

// The values of every "token" parameter in the target's query, as sent.
QList<QByteArray> tokenParameters(const QByteArray& target)
{
    QList<QByteArray> values;
    const int question = target.indexOf('?');
    if (question < 0)
        return values;
    const QByteArray query = target.mid(question + 1);
    for (const QByteArray& parameter : query.split('&')) {
        // Split at the first equals sign: "token=ab=c" gives the value "ab=c". A bare "token"
        // counts as a parameter with an empty value, so it is a wrong token rather than a missing
        // one.
        const int equals = parameter.indexOf('=');
        const QByteArray name = equals < 0 ? parameter : parameter.left(equals);
        if (name == "token")
            values << (equals < 0 ? QByteArray() : parameter.mid(equals + 1));
    }
    return values;
}

} // namespace

QList<QByteArray> RequestHead::values(const QByteArray& lowerName) const
{
    QList<QByteArray> found;
    for (const auto& header : headers) {
        if (header.first == lowerName)
            found << header.second;
    }
    return found;
}

int requestHeadEnd(const QByteArray& data)
{
    const int at = data.indexOf(endOfHead);
    return at < 0 ? -1 : at + endOfHead.size();
}

RequestHead parseRequestHead(const QByteArray& head)
{
    RequestHead result;
    const int end = requestHeadEnd(head);
    if (end < 0)
        return result;
    // The blank line is cut off first, so "GET / HTTP/1.1\r\nHost: a\r\n\r\n" leaves two lines and
    // no empty one at the end. Splitting at "\n" leaves a "\r" on the first, which withoutCr
    // removes.
    const QList<QByteArray> lines = head.left(end - endOfHead.size()).split('\n');
    const auto withoutCr = [](const QByteArray& line) {
        return line.endsWith('\r') ? line.left(line.size() - 1) : line;
    };
    // Exactly three parts are needed; a doubled space yields an empty fourth part and makes the
    // head invalid.
    const QList<QByteArray> requestLine = withoutCr(lines.first()).split(' ');
    if (requestLine.size() != 3 || requestLine.at(0).isEmpty() || requestLine.at(1).isEmpty()
        || !requestLine.at(2).startsWith("HTTP/"))
        return result;
    result.method = requestLine.at(0);
    result.target = requestLine.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = withoutCr(lines.at(i));
        const int colon = line.indexOf(':');
        // One line without a colon, or with nothing before it, voids the whole head; the fresh
        // RequestHead also drops the method and target already read.
        if (colon <= 0)
            return RequestHead();
        // Only the first colon separates: "Host: a:8080" becomes "host" with the value "a:8080".
        result.headers.append(
            {line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    result.valid = true;
    return result;
}

HandshakeVerdict decideHandshake(const RequestHead& head, int headBytes,
                                 const HandshakeRules& rules)
{
    HandshakeVerdict verdict;
    // Size comes before validity: a head cut off past the bound has no blank line and parses as
    // invalid, yet must be reported as too large, not malformed.
    if (headBytes > maxRequestHeadBytes || head.target.size() > maxRequestLineBytes) {
        verdict.refusal = Refusal::RequestTooLarge;
        return verdict;
    }
    if (!head.valid) {
        verdict.refusal = Refusal::MalformedRequest;
        return verdict;
    }
    const QList<QByteArray> origins = head.values("origin");
    if (origins.size() > 1) {
        verdict.refusal = Refusal::OriginNotAllowed;
        return verdict;
    }
    if (origins.size() == 1) {
        const QString origin = normaliseOrigin(QString::fromUtf8(origins.first()));
        // An origin that normalises to nothing is refused before the list is consulted.
        const bool allowed = !origin.isEmpty()
                             && (rules.allowedOrigins.contains(origin)
                                 || (origin != QLatin1String("null")
                                     && isOwnOrigin(origin, rules.ownHosts)));
        if (!allowed) {
            verdict.refusal = Refusal::OriginNotAllowed;
            return verdict;
        }
    }
    if (rules.token.isSet()) {
        // The verdict starts as Refusal::None, so exactly one matching token leaves it accepted.
        const QList<QByteArray> tokens = tokenParameters(head.target);
        if (tokens.isEmpty())
            verdict.refusal = Refusal::TokenMissing;
        else if (tokens.size() > 1)
            verdict.refusal = Refusal::TokenRepeated;
        else if (!rules.token.matches(tokens.first()))
            verdict.refusal = Refusal::TokenWrong;
    }
    return verdict;
}

QString refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return QString();
    case Refusal::MalformedRequest:
        return QStringLiteral("not a WebSocket request");
    case Refusal::RequestTooLarge:
        return QStringLiteral("request too large");
    case Refusal::OriginNotAllowed:
        return QStringLiteral("origin not allowed");
    case Refusal::TokenMissing:
        return QStringLiteral("pairing token missing");
    case Refusal::TokenWrong:
        return QStringLiteral("pairing token wrong");
    case Refusal::TokenRepeated:
        return QStringLiteral("pairing token given more than once");
    }
    return QString();
}

QByteArray refusalResponse(Refusal refusal)
{
    QByteArray status;
    switch (refusal) {
    case Refusal::None:
        return QByteArray();
    case Refusal::MalformedRequest:
        status = "400 Bad Request";
        break;
    case Refusal::RequestTooLarge:
        status = "431 Request Header Fields Too Large";
        break;
    // Origin and token refusals share one status; the body's text tells them apart.
    case Refusal::OriginNotAllowed:
    case Refusal::TokenMissing:
    case Refusal::TokenWrong:
    case Refusal::TokenRepeated:
        status = "403 Forbidden";
        break;
    }
    // The length is taken from the UTF-8 bytes with the newline: "origin not allowed" is 18 bytes,
    // so Content-Length is 19.
    const QByteArray body = refusalText(refusal).toUtf8() + "\n";
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
           + "Content-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}
