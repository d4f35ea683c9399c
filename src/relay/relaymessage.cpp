// The relay wire format: reading a received message and building replies and notices.
#include "relay/relaymessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

QString indented(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

// A reply without its "value".
QJsonObject resultObject(const QString& id, bool ok)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("type"), ok ? QStringLiteral("result_ok")
                                             : QStringLiteral("result_fail"));
    return object;
}

// Reads a text of the plain shape (see readPlainRelayMessage) from its start, one token at a
// time; every step fails on anything outside that shape.
class PlainScanner
{
public:
    explicit PlainScanner(QStringView text) : m_at(text.begin()), m_end(text.end()) {}

    bool atEnd() const { return m_at == m_end; }
    bool peek(char c) const { return m_at != m_end && *m_at == QLatin1Char(c); }
    void skipBlanks()
    {
        while (m_at != m_end
               && (*m_at == u' ' || *m_at == u'\t' || *m_at == u'\n' || *m_at == u'\r'))
            ++m_at;
    }
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++m_at;
        return true;
    }
    // A string of printable ASCII characters other than the quote and the backslash.
    bool string(QStringView* text)
    {
        if (!take('"'))
            return false;
        const QChar* begin = m_at;
#if defined(__SSE2__)
        // Eight characters at a time while none of them ends or spoils the string (a native
        // data value is thousands long); the loop below settles the block that does.
        const __m128i quote = _mm_set1_epi16(u'"');
        const __m128i backslash = _mm_set1_epi16(u'\\');
        const __m128i belowSpace = _mm_set1_epi16(0x20);
        const __m128i aboveTilde = _mm_set1_epi16(0x7E);
        for (; m_end - m_at >= 8; m_at += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_at));
            // Signed compares: a character from 0x8000 on is negative, so below the space.
            const __m128i stop = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)),
                _mm_or_si128(_mm_cmplt_epi16(v, belowSpace), _mm_cmpgt_epi16(v, aboveTilde)));
            if (_mm_movemask_epi8(stop) != 0)
                break;
        }
#endif
        for (; m_at != m_end; ++m_at) {
            const char16_t c = m_at->unicode();
            if (c == u'"') {
                *text = QStringView(begin, m_at);
                ++m_at;
                return true;
            }
            if (c < 0x20 || c > 0x7E || c == u'\\')
                return false;
        }
        return false;
    }
    // An integer of at most nine digits, without fraction or exponent, not followed by another
    // digit: -?(0|[1-9][0-9]{0,8}).
    bool integer(int* value)
    {
        const bool negative = take('-');
        int digits = 0;
        int number = 0;
        while (m_at != m_end && *m_at >= u'0' && *m_at <= u'9') {
            if (++digits > 9 || (digits == 2 && number == 0))
                return false;
            number = number * 10 + (m_at->unicode() - u'0');
            ++m_at;
        }
        if (digits == 0 || peek('.') || peek('e') || peek('E'))
            return false;
        *value = negative ? -number : number;
        return true;
    }

private:
    const QChar* m_at;
    const QChar* m_end;
};

// The text keys readRelayObject reads, and where each goes.
struct TextKey {
    QLatin1String name;
    QString RelayMessage::*field;
};
const TextKey textKeys[] = {
    {QLatin1String("type"), &RelayMessage::type},
    {QLatin1String("id"), &RelayMessage::id},
    {QLatin1String("target"), &RelayMessage::target},
    {QLatin1String("value"), &RelayMessage::value},
    {QLatin1String("target_type"), &RelayMessage::targetType},
};

} // namespace

std::optional<RelayMessage> readPlainRelayMessage(QStringView text)
{
    // Keys seen so far: a repeated key leaves the text to the JSON parser, which settles it.
    constexpr int maxKeys = 16;
    QStringView keys[maxKeys];
    int keyCount = 0;
    RelayMessage message;
    PlainScanner scan(text);
    scan.skipBlanks();
    if (!scan.take('{'))
        return std::nullopt;
    scan.skipBlanks();
    if (!scan.take('}')) {
        for (;;) {
            QStringView key;
            if (!scan.string(&key) || keyCount == maxKeys)
                return std::nullopt;
            for (int k = 0; k < keyCount; ++k) {
                if (keys[k].size() == key.size() && keys[k] == key)
                    return std::nullopt;
            }
            keys[keyCount++] = key;
            scan.skipBlanks();
            if (!scan.take(':'))
                return std::nullopt;
            scan.skipBlanks();
            QStringView string;
            int number = 0;
            const bool isString = scan.peek('"');
            if (isString ? !scan.string(&string) : !scan.integer(&number))
                return std::nullopt;
            QString* field = nullptr;
            for (const TextKey& textKey : textKeys) {
                if (textKey.name.size() == key.size() && key == textKey.name) {
                    field = &(message.*textKey.field);
                    break;
                }
            }
            if (!field && key == QLatin1String("timeout"))
                message.timeout = isString ? 0 : number;
            // A text key given a number reads as empty, as readRelayObject reads it.
            if (field)
                *field = isString ? string.toString() : QString();
            scan.skipBlanks();
            if (scan.take('}'))
                break;
            if (!scan.take(','))
                return std::nullopt;
            scan.skipBlanks();
        }
    }
    scan.skipBlanks();
    if (!scan.atEnd())
        return std::nullopt;
    return message;
}

std::optional<RelayMessage> readRelayMessage(const QString& text)
{
    if (std::optional<RelayMessage> plain = readPlainRelayMessage(text))
        return plain;
    return readParsedRelayMessage(text);
}

std::optional<RelayMessage> readParsedRelayMessage(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return std::nullopt;
    return readRelayObject(document.isObject() ? document.object() : QJsonObject());
}

RelayMessage readRelayObject(const QJsonObject& object)
{
    RelayMessage message;
    for (const TextKey& textKey : textKeys)
        message.*textKey.field = object.value(textKey.name).toString();
    message.timeout = readTimeout(object);
    return message;
}

int readTimeout(const QJsonObject& object)
{
    const QJsonValue timeout = object.value(QLatin1String("timeout"));
    if (timeout.isUndefined())
        return int(defaultCommandTimeout.count());
    if (!timeout.isDouble())
        return 0;
    const double number = timeout.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number
        || number < double(std::numeric_limits<qint32>::min())
        || number > double(std::numeric_limits<qint32>::max()))
        return 0;
    return int(number);
}

QString makeTypeValueText(const QString& type, const QString& value)
{
    QJsonObject object;
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("value"), value);
    return indented(object);
}

QString makeResultText(const QString& id, bool ok, const QString& value)
{
    QJsonObject object = resultObject(id, ok);
    object.insert(QStringLiteral("value"), value);
    return indented(object);
}

QString makeResultListText(const QString& id, bool ok, const QStringList& values)
{
    QJsonObject object = resultObject(id, ok);
    object.insert(QStringLiteral("value"), QJsonArray::fromStringList(values));
    return indented(object);
}
