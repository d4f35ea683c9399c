#pragma once

#include "base/pairingtoken.h"
#include "base/weborigin.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Who may open a WebSocket connection to the hub, decided from the request's head before the
// upgrade: pure functions over values, called by the transport's handshake gate.

// The most a request head may hold. The request line is bounded like one header line of the
// WebSocket library that answers the handshake; the whole head gets twice that, which leaves
// browsers' usual headers (cookies included) a wide margin.
constexpr int maxRequestLineBytes = 8 * 1024;
constexpr int maxRequestHeadBytes = 16 * 1024;

// The parts of a request head that the rules read.
struct RequestHead {
    bool valid = false;
    QByteArray method;
    QByteArray target; // as sent: "/?app=NewApp&token=..."
    // Header names in lower case, values without surrounding white space, in their order.
    QList<QPair<QByteArray, QByteArray>> headers;

    QList<QByteArray> values(const QByteArray& lowerName) const;
};

// Reads a head up to and including its blank line. Not valid when it is no HTTP/1.1 request
// head of the form "METHOD TARGET HTTP/x.y" with "name: value" lines.
RequestHead parseRequestHead(const QByteArray& head);

// Where a head ends in data: the index past its blank line, -1 while it is incomplete.
int requestHeadEnd(const QByteArray& data);

// What the hub accepts. The token and allowedOrigins are set from the command line and the
// window; ownHosts are the hub's own addresses when a request is decided.
struct HandshakeRules {
    PairingToken token;          // not set: no token asked for
    QStringList allowedOrigins;  // normalised, see normaliseOrigin; "null" allows "null"
    QStringList ownHosts;        // the hub's IP addresses as text ("192.168.1.20", "::1")
};

enum class Refusal {
    None,
    MalformedRequest,
    RequestTooLarge,
    OriginNotAllowed,
    TokenMissing,
    TokenWrong,
    TokenRepeated,
};

struct HandshakeVerdict {
    Refusal refusal = Refusal::None;
    bool accepted() const { return refusal == Refusal::None; }
};

// The rule:
// - a head that is no request, or a request line or head past its bound, is refused;
// - a request with an Origin header (browsers send one) is refused unless its origin is the
//   hub's own: "http" or "https" on localhost, a loopback address or one of ownHosts, at any
//   port; or it is one of allowedOrigins. "null" (local files, sandboxed frames of any site)
//   counts only when allowed by name. More than one Origin header is refused;
// - with a token set, the request target's query must hold exactly one parameter named
//   "token" whose value is the token, byte for byte: no decoding, no other case, no header.
// A request without an Origin and with no token set is accepted as it is.
HandshakeVerdict decideHandshake(const RequestHead& head, int headBytes,
                                 const HandshakeRules& rules);

// The reason as the log and the refusal's body say it.
QString refusalText(Refusal refusal);
// The complete HTTP response that refuses a request, closing the connection.
QByteArray refusalResponse(Refusal refusal);
