// libFuzzer harness over the status server's request reader: the bytes a peer sends before any
// answer, read as they accumulate, and the route chosen for a complete head. Inputs are raw
// bytes or heads assembled from HTTP's own words, read against a small size bound or the
// server's. ASan and UBSan catch bad memory use; the checks below abort on a head that the
// reader accepts although it breaks the shape its callers rely on, on a verdict that a later
// byte could change although the reader already gave it, and on a route that serves without
// the token.
#include "status/httprequest.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The status server's own bound on a request head.
constexpr int serverBound = 8192;

[[noreturn]] void fail(const char* what, const QByteArray& bytes)
{
    std::fprintf(stderr, "http request check failed: %s\n%s\n", what,
                 bytes.left(2000).toPercentEncoding(" /:?=&%\r\n").constData());
    std::abort();
}

void require(bool condition, const char* what, const QByteArray& bytes)
{
    if (!condition)
        fail(what, bytes);
}

bool isTokenText(const QByteArray& text)
{
    static const QByteArray extra("!#$%&'*+-.^_`|~");
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !extra.contains(c))
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool sameHead(const HttpRequestHead& a, const HttpRequestHead& b)
{
    return a.verdict == b.verdict && a.method == b.method && a.path == b.path
           && a.version == b.version && a.query == b.query && a.headers == b.headers;
}

// Where the head ends: the index past its empty line; -1 before it has come. Empty lines
// that end within the first two bytes come before the request line and are passed over.
int headEnd(const QByteArray& bytes)
{
    int begin = 0;
    bool first = true;
    while (true) {
        const int end = bytes.indexOf('\n', begin);
        if (end < 0)
            return -1;
        const bool empty = end == begin || (end == begin + 1 && bytes.at(begin) == '\r');
        begin = end + 1;
        if (first) {
            first = empty && begin <= 2;
            continue;
        }
        if (empty)
            return begin;
    }
}

// What the reader promises of a head it calls complete.
void checkComplete(const HttpRequestHead& head, const QByteArray& bytes, int maxBytes)
{
    require(isTokenText(head.method), "a method that is no token", bytes);
    require(head.version == "HTTP/1.1" || head.version == "HTTP/1.0", "an unknown version",
            bytes);
    require(head.path.startsWith('/'), "a path that does not start with /", bytes);
    require(!head.path.contains('\0'), "a NUL in the path", bytes);
    for (const auto& parameter : head.query) {
        require(!parameter.first.contains('\0') && !parameter.second.contains('\0'),
                "a NUL in the query", bytes);
    }
    for (const auto& field : head.headers) {
        require(isTokenText(field.first) && field.first == field.first.toLower(),
                "a header name that is no lower-case token", bytes);
        const QByteArray& value = field.second;
        require(value.isEmpty() || (!isBlank(value.front()) && !isBlank(value.back())),
                "a header value with blanks around it", bytes);
        for (char c : value) {
            require((uchar(c) >= 0x20 || c == '\t') && uchar(c) != 0x7f,
                    "a control character in a header value", bytes);
        }
    }
    const int end = headEnd(bytes);
    require(end > 0 && end <= maxBytes, "a complete head past the bound", bytes);
}

// The route never serves a request that lacks the token, and serves only its three resources.
void checkRoute(const HttpRequestHead& head, const QByteArray& token, const QByteArray& bytes)
{
    const HttpRoute route = routeStatusRequest(head, token);
    switch (route.status) {
    case 200:
        require(route.resource != StatusResource::None, "200 without a resource", bytes);
        require(head.method == "GET" || head.method == "HEAD", "200 for another method", bytes);
        require(head.path == "/" || head.path == "/status" || head.path == "/metrics",
                "200 for another path", bytes);
        require(!head.isUpgrade(), "200 for an upgrade", bytes);
        break;
    case 400:
        require(head.isUpgrade(), "400 for a request that is no upgrade", bytes);
        break;
    case 401:
    case 404:
    case 405:
        require(route.resource == StatusResource::None, "an error with a resource", bytes);
        break;
    default:
        fail("an unexpected status", bytes);
    }
    if (!token.isEmpty() && route.status != 400 && route.status != 401) {
        const QByteArray authorization = head.header("authorization");
        const bool byHeader = authorization.startsWith("Bearer ")
                              && authorization.mid(7).trimmed() == token;
        require(byHeader || head.queryValue("token") == token, "served without the token",
                bytes);
    }
    require(!httpReason(route.status).isEmpty(), "a status without a reason", bytes);
}

QByteArray pick(FuzzedDataProvider& in, const std::initializer_list<const char*>& words)
{
    const int index = in.ConsumeIntegralInRange(0, int(words.size()));
    if (index == int(words.size()))
        return QByteArray::fromStdString(in.ConsumeRandomLengthString(16));
    return QByteArray(words.begin()[index]);
}

// A request head from HTTP's own words, often well formed, sometimes cut or bent.
QByteArray assembleHead(FuzzedDataProvider& in, const QByteArray& token)
{
    const QByteArray lineEnd = in.ConsumeBool() ? "\r\n" : "\n";
    QByteArray head;
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        head += lineEnd;
    head += pick(in, {"GET", "HEAD", "POST", "get", "OPTIONS", ""});
    head += ' ';
    head += pick(in, {"/", "/status", "/metrics", "/sta%74us", "/%", "/%4", "/%00", "/%zz", "*",
                      "http://hub/", "/a+b", ""});
    const int parameters = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < parameters; ++i) {
        head += i == 0 ? '?' : '&';
        head += pick(in, {"token", "tok%65n", "a", "", "=", "token=", "x+y"});
        if (in.ConsumeBool()) {
            head += '=';
            head += in.ConsumeBool() ? token : pick(in, {"", "%41", "%", "+", "a=b", "%00"});
        }
    }
    head += ' ';
    head += pick(in, {"HTTP/1.1", "HTTP/1.0", "HTTP/2", "http/1.1", ""});
    head += lineEnd;
    const int fields = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < fields; ++i) {
        head += pick(in, {"Host", "Authorization", "Upgrade", "Connection", "X Y", "", " Host"});
        head += pick(in, {":", ": ", ":\t", " :", ""});
        if (in.ConsumeBool())
            head += "Bearer " + token;
        else
            head += pick(in, {"hub", "websocket", "keep-alive, Upgrade", "upgrade", " x ",
                              "a\tb", "\x7f", "\x01"});
        head += lineEnd;
    }
    if (in.ConsumeIntegralInRange(0, 3) != 0)
        head += lineEnd;
    head += QByteArray::fromStdString(in.ConsumeRandomLengthString(32));
    return head;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const auto cutSeed = in.ConsumeIntegral<uint32_t>();
    const int maxBytes = in.ConsumeBool() ? serverBound : in.ConsumeIntegralInRange(0, 256);
    const QByteArray token =
        in.ConsumeBool() ? QByteArray() : QByteArray::fromStdString(in.ConsumeRandomLengthString(8));
    const QByteArray bytes =
        in.ConsumeBool() ? assembleHead(in, token)
                         : QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    const HttpRequestHead head = readHttpRequestHead(bytes, maxBytes);
    switch (head.verdict) {
    case HttpHeadVerdict::Complete:
        checkComplete(head, bytes, maxBytes);
        checkRoute(head, token, bytes);
        break;
    case HttpHeadVerdict::NeedMore:
        require(bytes.size() < maxBytes, "waiting for more past the bound", bytes);
        break;
    case HttpHeadVerdict::TooLarge:
        require(bytes.size() >= maxBytes, "too large within the bound", bytes);
        break;
    case HttpHeadVerdict::Bad:
        require(sameHead(head, [] {
                    HttpRequestHead bad;
                    bad.verdict = HttpHeadVerdict::Bad;
                    return bad;
                }()),
                "a bad head that keeps what it read", bytes);
        break;
    }

    // The server reads the head again as more bytes come: a verdict other than NeedMore is
    // final, so every prefix gives NeedMore or the very same head.
    const int cut = int(cutSeed % uint32_t(bytes.size() + 1));
    const HttpRequestHead early = readHttpRequestHead(bytes.left(cut), maxBytes);
    if (early.verdict != HttpHeadVerdict::NeedMore)
        require(sameHead(early, head), "a final verdict that a later byte changed", bytes);
    return 0;
}
