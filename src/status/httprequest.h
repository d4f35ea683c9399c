#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Reading the head of one HTTP/1.x request and choosing its answer: pure functions over bytes,
// used by the status server. Only the head is read; the status pages take no request body.

// What the bytes received so far make of a request head.
enum class HttpHeadVerdict {
    Complete, // the head ends with an empty line and reads well
    NeedMore, // no end of the head yet, and still within the size bound
    TooLarge, // the head (or what has come of it) passes the size bound
    Bad,      // not an HTTP/1.x request head
};

struct HttpRequestHead {
    HttpHeadVerdict verdict = HttpHeadVerdict::NeedMore;
    QByteArray method;  // as sent: methods are case-sensitive
    QByteArray path;    // the target up to '?', percent-decoded
    QByteArray version; // "HTTP/1.0" or "HTTP/1.1"
    // Query parameters in their order, names and values percent-decoded ('+' is a blank).
    QList<QPair<QByteArray, QByteArray>> query;
    // Header fields in their order; names in lower case, values without surrounding blanks.
    QList<QPair<QByteArray, QByteArray>> headers;

    // The value of the first header field named `name` (lower case), or an empty array.
    QByteArray header(const QByteArray& name) const;
    // The value of the first query parameter named `name`, or an empty array.
    QByteArray queryValue(const QByteArray& name) const;
    // True when the request asks to switch to another protocol (a WebSocket handshake).
    bool isUpgrade() const;
};

// Reads the request head at the start of `bytes`, which hold everything received so far on
// one connection. A head longer than `maxBytes` (the empty line included) is TooLarge even
// before its end has come, so a client cannot make the server hold more than that.
HttpRequestHead readHttpRequestHead(const QByteArray& bytes, int maxBytes);

// What the status server serves.
enum class StatusResource { None, Page, Status, Metrics };

// The answer to a complete request head: a status code and, for 200, what to serve.
struct HttpRoute {
    int status = 404;
    StatusResource resource = StatusResource::None;
};

// The answer to a request for the status server: 400 for a WebSocket handshake (served on the
// hub's own port), 401 when `token` is not empty and the request does not carry it (as
// "Authorization: Bearer <token>" or as the query parameter "token"), 404 for a path other
// than "/", "/status" and "/metrics", 405 for a method other than GET and HEAD, else 200.
HttpRoute routeStatusRequest(const HttpRequestHead& head, const QByteArray& token);

// True when a and b are equal; the time taken depends only on their lengths, so a wrong
// guess does not tell how much of it was right.
bool sameSecret(const QByteArray& a, const QByteArray& b);

// A whole HTTP/1.1 response that closes the connection: the status line, Content-Type,
// Content-Length, Cache-Control: no-store, Connection: close, the extra header lines (each
// without its line end) and, unless headOnly, the body.
QByteArray httpResponse(int status, const QByteArray& contentType, const QByteArray& body,
                        const QList<QByteArray>& extraHeaders = {}, bool headOnly = false);

// The reason phrase of a status code this server uses ("Not Found"); empty for others.
QByteArray httpReason(int status);
