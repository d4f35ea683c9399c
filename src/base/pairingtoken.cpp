#include "base/pairingtoken.h"

#include <QFile>
#include <QRandomGenerator>

#include <array>

PairingToken PairingToken::generate()
{
    std::array<quint32, (randomBytes + 3) / 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), int(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), randomBytes);
    return PairingToken(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

PairingToken PairingToken::fromFileContent(const QByteArray& content, QString* error)
{
    const QByteArray text = content.trimmed();
    if (text.size() < minFileChars) {
        *error = QStringLiteral("the token has %1 characters; it needs at least %2")
                     .arg(text.size())
                     .arg(minFileChars);
        return {};
    }
    if (text.size() > maxFileChars) {
        *error = QStringLiteral("the token has more than %1 characters").arg(maxFileChars);
        return {};
    }
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                                || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
                                || c == '~';
        if (!unreserved) {
            *error = QStringLiteral("the token may hold only letters, digits and - . _ ~");
            return {};
        }
    }
    error->clear();
    return PairingToken(text);
}

PairingToken PairingToken::readFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token file '%1': %2")
                     .arg(path, file.errorString());
        return {};
    }
    // Read one byte past the longest acceptable content (a token and a line of white space
    // around it), so that a large file is refused without being read whole.
    const QByteArray content = file.read(maxFileChars + 1024 + 1);
    PairingToken token = fromFileContent(content, error);
    if (!token.isSet())
        *error = QStringLiteral("token file '%1': %2").arg(path, *error);
    return token;
}

bool PairingToken::matches(const QByteArray& candidate) const
{
    return isSet() && constantTimeEquals(m_text, candidate);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // Every byte of a is compared, with a zero where b is shorter, and the lengths too, so the
    // loop never ends early and never branches on the bytes.
    unsigned difference = unsigned(a.size() ^ b.size());
    const int bSize = b.size();
    for (int i = 0; i < a.size(); ++i) {
        const unsigned char other = i < bSize ? static_cast<unsigned char>(b.at(i)) : 0u;
        difference |= static_cast<unsigned char>(a.at(i)) ^ other;
    }
    return difference == 0;
}
