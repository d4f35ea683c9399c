/*
 * Turns the raw bytes of a request head into fields, picks a status code and resource for it, and
 * builds the bytes of an answer. readHttpRequestHead cuts the bytes into lines, gives the first to
 * readRequestLine and the later ones to readHeaderLine, and sets the verdict. It starts from the
 * first byte at every call and keeps nothing in between, so the caller passes the whole buffer
 * again after NeedMore. routeStatusRequest expects a Complete head, which it reads through
 * header(), queryValue() and isUpgrade().
 */
#include "status/httprequest.h"

#include "base/pairingtoken.h"

namespace {

// The characters HTTP allows in a method or header name; blanks, colons and control characters are
// not among them.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes text; false for a '%' without two hexadecimal digits or a decoded NUL.
bool percentDecode(const QByteArray& text, bool plusIsBlank, QByteArray* decoded)
{
    decoded->clear();
    decoded->reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        char c = text.at(i);
        if (c == '%') {
            // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so it
            // is refused before at() would read past the end.
            if (i + 2 >= text.size())
                return false;
            const int high = hexValue(text.at(i + 1));
            const int low = hexValue(text.at(i + 2));
            if (high < 0 || low < 0)
                return false;
            // "%2F" gives 2 * 16 + 15 = 47, a slash. Skipping the two digits means a decoded
            // character is not decoded again: "%2541" becomes "%41".
            c = char(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            c = ' ';
        }
        if (c == '\0')
            return false;
        decoded->append(c);
    }
    return true;
}

QByteArray trimmedBlanks(const QByteArray& text)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && (text.at(begin) == ' ' || text.at(begin) == '\t'))
        ++begin;
    while (end > begin && (text.at(end - 1) == ' ' || text.at(end - 1) == '\t'))
        --end;
    return text.mid(begin, end - begin);
}

// Reads "METHOD target HTTP/1.x" into head; false when the line is no request line.
bool readRequestLine(const QByteArray& line, HttpRequestHead* head)
{
    // split() keeps empty parts, so two blanks in a row make four parts and the line is refused.
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !isToken(parts.at(0)))
        return false;
    const QByteArray& target = parts.at(1);
    const QByteArray& version = parts.at(2);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return false;
    if (!target.startsWith('/'))
        return false; // only the origin form: the path and query of this server
    // Bytes outside 0x21 to 0x7e must arrive percent-encoded.
    for (char c : target) {
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f)
            return false;
    }
    // The target is cut before decoding, so an encoded "%3F" stays in the path instead of starting
    // the query.
    const int mark = target.indexOf('?');
    const QByteArray rawPath = mark < 0 ? target : target.left(mark);
    if (!percentDecode(rawPath, false, &head->path))
        return false;
    if (mark >= 0) {
        // Pairs are also separated before decoding: "a=1%262" is one parameter with the value
        // "1&2". A pair without '=' gets an empty value, and "x=1=2" is cut at its first '=',
        // giving "1=2".
        for (const QByteArray& pair : target.mid(mark + 1).split('&')) {
            if (pair.isEmpty())
                continue;
            const int equals = pair.indexOf('=');
            QByteArray name;
            QByteArray value;
            if (!percentDecode(equals < 0 ? pair : pair.left(equals), true, &name)
                || !percentDecode(equals < 0 ? QByteArray() : pair.mid(equals + 1), true, &value))
                return false;
            head->query.append({name, value});
        }
    }
    head->method = parts.at(0);
    head->version = version;
    return true;
}

// Reads "name: value" into head; false for a line that is no header field (an obsolete
// folded line included: nothing this server reads is folded).
bool readHeaderLine(const QByteArray& line, HttpRequestHead* head)
{
    const int colon = line.indexOf(':');
    // Refuses both a missing colon (-1) and an empty name (0). A blank before the colon fails the
    // token test below.
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon);
    if (!isToken(name))
        return false;
    const QByteArray value = trimmedBlanks(line.mid(colon + 1));
    // Bytes from 0x80 up are accepted; without the uchar cast they would be negative where char is
    // signed, and be refused as control characters.
    for (char c : value) {
        if ((uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f)
            return false;
    }
    // Lower-casing here lets header() compare names exactly. Repeated fields are all kept, though
    // header() returns the first.
    head->headers.append({name.toLower(), value});
    return true;
}

// The line ending at `end` (a '\n'), without the '\n' and a '\r' before it.
QByteArray lineBefore(const QByteArray& bytes, int begin, int end)
{
    int stop = end;
    // Only one '\r' belongs to the line end; a further one stays in the line and makes the readers
    // refuse it.
    if (stop > begin && bytes.at(stop - 1) == '\r')
        --stop;
    return bytes.mid(begin, stop - begin);
}

} // namespace

QByteArray HttpRequestHead::header(const QByteArray& name) const
{
    for (const auto& field : headers) {
        if (field.first == name)
            return field.second;
    }
    // An absent field and one sent with an empty value both look empty to isEmpty().
    return QByteArray();
}

QByteArray HttpRequestHead::queryValue(const QByteArray& name) const
{
    for (const auto& parameter : query) {
        if (parameter.first == name)
            return parameter.second;
    }
    return QByteArray();
}

bool HttpRequestHead::isUpgrade() const
{
    if (!header("upgrade").isEmpty())
        return true;
    // The field is a comma-separated list, so "keep-alive, Upgrade" matches on its second option.
    for (const QByteArray& option : header("connection").split(',')) {
        if (trimmedBlanks(option).toLower() == "upgrade")
            return true;
    }
    return false;
}

HttpRequestHead readHttpRequestHead(const QByteArray& bytes, int maxBytes)
{
    HttpRequestHead head;
    // Lines end with CRLF; a bare LF is taken too, as most servers do.
    int begin = 0;
    bool first = true;
    while (true) {
        const int end = bytes.indexOf('\n', begin);
        // end is an index, so with maxBytes 100 a line feed at 99 still fits and one at 100 does
        // not. In the latter case the buffer holds more than maxBytes bytes, and the verdict below
        // is TooLarge.
        if (end < 0 || end >= maxBytes) {
            // No complete line within the bound: either wait for more or give up.
            head.verdict = bytes.size() >= maxBytes ? HttpHeadVerdict::TooLarge
                                                    : HttpHeadVerdict::NeedMore;
            return head;
        }
        const QByteArray line = lineBefore(bytes, begin, end);
        begin = end + 1;
        if (first) {
            // begin is 1 after a bare LF and 2 after a CRLF, so at most two bytes are skipped; a
            // second CRLF leaves it at 4 and the empty line is refused as a request line.
            if (line.isEmpty() && begin <= 2)
                continue; // a stray line end before the request line is ignored
            if (!readRequestLine(line, &head)) {
                // A refused line may already have filled the path or some parameters; starting
                // afresh keeps them out of a Bad result.
                head = HttpRequestHead();
                head.verdict = HttpHeadVerdict::Bad;
                return head;
            }
            first = false;
            continue;
        }
        if (line.isEmpty()) {
            // Bytes after the empty line are not looked at.
            head.verdict = HttpHeadVerdict::Complete;
            return head;
        }
        if (!readHeaderLine(line, &head)) {
            head = HttpRequestHead();
            head.verdict = HttpHeadVerdict::Bad;
            return head;
        }
    }
}

bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    return constantTimeEquals(a, b);
}

HttpRoute routeStatusRequest(const HttpRequestHead& head, const QByteArray& token)
{
    // Tested before the token, so a handshake gets 400 whether or not it carries one.
    if (head.isUpgrade())
        return {400, StatusResource::None};
    if (!token.isEmpty()) {
        static const QByteArray bearer("Bearer ");
        const QByteArray authorization = head.header("authorization");
        const bool byHeader = authorization.startsWith(bearer)
                              && sameSecret(trimmedBlanks(authorization.mid(bearer.size())), token);
        // Either way of sending the token is enough. A missing parameter reads as empty and cannot
        // match, because the token is not empty here.
        const bool byQuery = sameSecret(head.queryValue("token"), token);
        // Answered before the path is examined, so a request without the token gets 401 for
        // unknown paths too.
        if (!byHeader && !byQuery)
            return {401, StatusResource::None};
    }
    StatusResource resource = StatusResource::None;
    // The decoded path is compared exactly: "/%73tatus" is found, "/status/" is not.
    if (head.path == "/")
        resource = StatusResource::Page;
    else if (head.path == "/status")
        resource = StatusResource::Status;
    else if (head.path == "/metrics")
        resource = StatusResource::Metrics;
    else
        return {404, StatusResource::None};
    // The path is settled first, so a POST to an unknown path gets 404 and a POST to "/" gets 405.
    if (head.method != "GET" && head.method != "HEAD")
        return {405, StatusResource::None};
    return {200, resource};
}

QByteArray httpReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return QByteArray();
    }
}

QByteArray httpResponse(int status, const QByteArray& contentType, const QByteArray& body,
                        const QList<QByteArray>& extraHeaders, bool headOnly)
{
    // Content-Length counts the body even when headOnly leaves it out, so a HEAD answer states the
    // length a GET would have.
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReason(status)
                          + "\r\nContent-Type: " + contentType
                          + "\r\nContent-Length: " + QByteArray::number(body.size())
                          + "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const QByteArray& line : extraHeaders)
        response += line + "\r\n";
    // The empty line ends the head, so it is written even when no body follows.
    response += "\r\n";
    if (!headOnly)
        response += body;
    return response;
}
