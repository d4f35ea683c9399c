/*
 * Turns the decoded query of a trace or history request into either usable values or one line of
 * text saying why it was refused. The server tests that text first: if it is not empty it becomes
 * the body of a 400, and the request values are not used. Checking stops at the first fault, so
 * values read before it may already be set in the result.
 */
#include "status/tracequery.h"

#include <QRegularExpression>

namespace {

// A parameter's name as a reason quotes it: printable ASCII only, and short.
QByteArray quotedName(const QByteArray& name)
{
    QByteArray shown;
    for (const char c : name.left(40))
        shown += (uchar(c) >= 0x20 && uchar(c) < 0x7f && c != '"') ? c : '?';
    if (name.size() > 40)
        shown += "...";
    return '"' + shown + '"';
}

// A whole number written plainly in decimal (an optional minus, then digits only: no blank,
// plus sign, point or exponent), within low..high.
bool readWhole(const QByteArray& text, qint64 low, qint64 high, qint64* value)
{
    // toLongLong alone would take " 5" or "+5"; this pattern refuses both. Nineteen digits can
    // still overflow, as 9999999999999999999 does, and then ok is false.
    static const QRegularExpression plain(QStringLiteral("^-?[0-9]{1,19}$"));
    if (!plain.match(QString::fromLatin1(text)).hasMatch())
        return false;
    bool ok = false;
    const qint64 read = text.toLongLong(&ok);
    if (!ok || read < low || read > high)
        return false;
    *value = read;
    return true;
}

} // namespace

TraceQuery readTraceQuery(const QueryParameters& query)
{
    TraceQuery result;
    bool seenDevice = false;
    bool seenWidth = false;
    bool seenFrom = false;
    for (const auto& [name, value] : query) {
        bool* seen = name == "device" ? &seenDevice
                     : name == "width" ? &seenWidth
                     : name == "from"  ? &seenFrom
                                       : nullptr;
        // Must come before the test of seen, which is null for token as well; routing has already
        // dealt with the token.
        if (name == "token")
            continue;
        if (!seen) {
            result.error = "unknown parameter " + quotedName(name)
                           + "; /trace takes device, width and from";
            return result;
        }
        if (*seen) {
            // The name can be quoted raw here, since it equals one of the three known names.
            result.error = name + " is given more than once";
            return result;
        }
        *seen = true;
        if (name == "device") {
            bool ok = false;
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
            const quint64 device = value.toULongLong(&ok);
            if (!digits.match(QString::fromLatin1(value)).hasMatch() || !ok || device == 0) {
                result.error = "device must be a device's id from /status, a whole number from 1 up";
                return result;
            }
            result.request.device = device;
        } else if (name == "width") {
            qint64 width = 0;
            if (!readWhole(value, minTraceWidth, maxTraceWidth, &width)) {
                result.error = "width must be a whole number from "
                               + QByteArray::number(minTraceWidth) + " to "
                               + QByteArray::number(maxTraceWidth);
                return result;
            }
            result.request.width = int(width);
        } else {
            qint64 from = 0;
            if (!readWhole(value, -1, maxTraceFrom, &from)) {
                result.error = "from must be -1 or a whole number from 0 to "
                               + QByteArray::number(maxTraceFrom);
                return result;
            }
            result.request.from = from;
        }
    }
    // Only device is required; without width or from, the request keeps its initial values.
    if (!seenDevice)
        result.error = "device is missing: /trace?device=ID, the id from /status";
    return result;
}

QByteArray checkHistoryQuery(const QueryParameters& query)
{
    // An empty result means the query is accepted.
    for (const auto& parameter : query) {
        if (parameter.first != "token")
            return "unknown parameter " + quotedName(parameter.first)
                   + "; /history takes none";
    }
    return QByteArray();
}
