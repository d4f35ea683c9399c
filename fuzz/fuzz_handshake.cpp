// libFuzzer harness over the handshake gate's rules: the bytes a peer sends before the
// WebSocket handshake, taken the way the gate takes them (what has come, up to one byte past
// the bound), read into a head and decided against a token, allowed origins and the hub's own
// addresses. Inputs are raw bytes or heads assembled from the handshake's own words. ASan and
// UBSan catch bad memory use; the checks below abort on an accepted request that breaks a rule
// (past the bound, malformed, with more than one origin, "null" or another scheme without
// being allowed, or without exactly the token) and on a refusal without its reason or with a
// response whose length is wrong.
#include "base/pairingtoken.h"
#include "base/weborigin.h"
#include "net/handshakerules.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& bytes)
{
    std::fprintf(stderr, "handshake rules check failed: %s\n%s\n", what,
                 bytes.left(2000).toPercentEncoding(" /:?=&%\r\n").constData());
    std::abort();
}

void require(bool condition, const char* what, const QByteArray& bytes)
{
    if (!condition)
        fail(what, bytes);
}

// A token the assembled heads can carry: a valid token file's content.
const PairingToken& knownToken()
{
    static const PairingToken token = [] {
        QString error;
        return PairingToken::fromFileContent("fuzz-token-0123456789abcdef", &error);
    }();
    return token;
}

QByteArray pick(FuzzedDataProvider& in, const std::initializer_list<const char*>& words)
{
    const int index = in.ConsumeIntegralInRange(0, int(words.size()));
    if (index == int(words.size()))
        return QByteArray::fromStdString(in.ConsumeRandomLengthString(24));
    return QByteArray(words.begin()[index]);
}

HandshakeRules pickRules(FuzzedDataProvider& in)
{
    HandshakeRules rules;
    if (in.ConsumeBool()) {
        QString error;
        rules.token = in.ConsumeBool()
                          ? knownToken()
                          : PairingToken::fromFileContent(
                                QByteArray::fromStdString(in.ConsumeRandomLengthString(40)),
                                &error);
    }
    const int origins = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < origins; ++i) {
        // As the command line gives them: normalised, or left out when they are none.
        const QString origin = normaliseOrigin(QString::fromUtf8(
            pick(in, {"https://lab.example.org", "http://host:8080", "null", "HTTP://Host:80"})));
        if (!origin.isEmpty())
            rules.allowedOrigins << origin;
    }
    const int hosts = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < hosts; ++i)
        rules.ownHosts << QString::fromUtf8(
            pick(in, {"192.168.1.20", "::1", "fe80::1%eth0", "10.0.0.1", "::ffff:192.168.1.20"}));
    return rules;
}

// A handshake head from the protocol's own words, often well formed, sometimes bent.
QByteArray assembleHead(FuzzedDataProvider& in)
{
    const QByteArray lineEnd = in.ConsumeIntegralInRange(0, 7) == 0 ? "\n" : "\r\n";
    QByteArray head = pick(in, {"GET", "POST", ""});
    head += ' ';
    head += pick(in, {"/", "/?app=NewApp", "", "/ x"});
    const int parameters = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < parameters; ++i) {
        head += head.contains('?') ? '&' : '?';
        head += pick(in, {"token", "TOKEN", "tok%65n", "app", ""});
        if (in.ConsumeBool()) {
            head += '=';
            head += in.ConsumeBool() ? knownToken().text() : pick(in, {"", "%20", "="});
        }
    }
    head += ' ';
    head += pick(in, {"HTTP/1.1", "HTTP/1.0", "HTTP", "http/1.1"});
    head += lineEnd;
    const int fields = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < fields; ++i) {
        const QByteArray name = pick(in, {"Origin", "origin", " Origin ", "Host", "Upgrade", ""});
        head += name;
        head += pick(in, {": ", ":", " : ", ""});
        if (name.trimmed().toLower() == "origin") {
            head += pick(in, {"http://localhost", "https://localhost:3000", "http://127.0.0.1:8",
                              "http://[::1]", "http://[::1", "http://192.168.1.20",
                              "https://lab.example.org", "https://LAB.example.org:443", "null",
                              "http://evil.example", "file://", "http://user@localhost",
                              "http://localhost/path", "http://[::ffff:127.0.0.1]", "http://",
                              "ws://localhost", "http://0x7f.1", ""});
        } else {
            head += pick(in, {"hub", "websocket", "Upgrade", ""});
        }
        head += lineEnd;
    }
    head += lineEnd;
    head += QByteArray::fromStdString(in.ConsumeRandomLengthString(16));
    return head;
}

// What the rules promise of a request they accept.
void checkAccepted(const RequestHead& head, int headBytes, const HandshakeRules& rules,
                   const QByteArray& bytes)
{
    require(head.valid, "an invalid head accepted", bytes);
    require(headBytes <= maxRequestHeadBytes && head.target.size() <= maxRequestLineBytes,
            "a head past its bound accepted", bytes);
    const QList<QByteArray> origins = head.values("origin");
    require(origins.size() <= 1, "more than one origin accepted", bytes);
    if (!origins.isEmpty()) {
        const QString origin = normaliseOrigin(QString::fromUtf8(origins.first()));
        require(!origin.isEmpty(), "an origin that is none accepted", bytes);
        require(origin != QLatin1String("null") || rules.allowedOrigins.contains(origin),
                "null accepted without being allowed", bytes);
        const bool allowed = rules.allowedOrigins.contains(origin);
        const bool http = origin.startsWith(QLatin1String("http://"))
                          || origin.startsWith(QLatin1String("https://"));
        require(allowed || http, "an origin of another scheme accepted", bytes);
    }
    if (rules.token.isSet()) {
        // The query is everything after the first '?'; parameters are split at '&', and a
        // parameter's name is what comes before its first '='.
        const int question = head.target.indexOf('?');
        require(question >= 0, "accepted without a query", bytes);
        int named = 0;
        for (const QByteArray& parameter : head.target.mid(question + 1).split('&')) {
            const int equals = parameter.indexOf('=');
            if ((equals < 0 ? parameter : parameter.left(equals)) != "token")
                continue;
            ++named;
            require(equals >= 0 && parameter.mid(equals + 1) == rules.token.text(),
                    "accepted with a wrong token", bytes);
        }
        require(named == 1, "accepted without exactly one token", bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const HandshakeRules rules = pickRules(in);
    const QByteArray sent = in.ConsumeBool()
                                ? assembleHead(in)
                                : QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    // As the gate does: it looks at what has come, up to one byte past the bound, and decides
    // once the head has ended or the bound is passed.
    const QByteArray received = sent.left(maxRequestHeadBytes + 1);
    const int end = requestHeadEnd(received);
    if (end < 0 && received.size() <= maxRequestHeadBytes)
        return 0;
    const QByteArray headBytes = end < 0 ? received : received.left(end);
    const RequestHead head = parseRequestHead(headBytes);
    const HandshakeVerdict verdict =
        decideHandshake(head, end < 0 ? int(received.size()) : end, rules);
    if (verdict.accepted()) {
        checkAccepted(head, end < 0 ? int(received.size()) : end, rules, headBytes);
    } else {
        require(!refusalText(verdict.refusal).isEmpty(), "a refusal without a reason",
                headBytes);
        const QByteArray response = refusalResponse(verdict.refusal);
        const int bodyAt = response.indexOf("\r\n\r\n") + 4;
        require(response.startsWith("HTTP/1.1 4") && bodyAt > 4
                    && response.contains("\r\nContent-Length: "
                                         + QByteArray::number(response.size() - bodyAt)
                                         + "\r\n"),
                "a refusal response whose length is wrong", response);
    }
    return 0;
}
