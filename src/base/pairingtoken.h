#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

// The pairing token: a secret a client must carry in the request it connects with. A value
// type without threads of its own; whoever checks requests holds a copy, and a new token is
// handed to each holder as a new copy. An empty token means that no token is asked for.
class PairingToken
{
public:
    // Random bits in a generated token: 144, more than the 128 a guess must beat, and a whole
    // number of base64 characters (24), so the text has no padding.
    static constexpr int randomBytes = 18;
    // A token read from a file has at least 22 characters (132 bits as base64url) and at most
    // 256; longer texts only make the URL and the QR code larger.
    static constexpr int minFileChars = 22;
    static constexpr int maxFileChars = 256;

    PairingToken() = default;

    // A new token from the system's cryptographic random source, as base64url text.
    static PairingToken generate();
    // The token in a token file's content: the text without the white space around it. An
    // empty token and an error text when the content is no acceptable token: too short, too
    // long, or a character outside the URL's unreserved set (letters, digits, "-", ".", "_",
    // "~"), which a client would have to percent-encode and which then would not match.
    static PairingToken fromFileContent(const QByteArray& content, QString* error);
    // The token in the file at path; an error text names the file and what is wrong with it.
    static PairingToken readFile(const QString& path, QString* error);

    bool isSet() const { return !m_text.isEmpty(); }
    // The token as it stands in the connection URL. Show it to the user, never log it.
    const QByteArray& text() const { return m_text; }
    // Whether candidate is exactly this token. Takes the same time for every candidate of
    // the same length, so a peer cannot find the token character by character; false when
    // no token is set.
    bool matches(const QByteArray& candidate) const;

private:
    explicit PairingToken(QByteArray text) : m_text(std::move(text)) {}
    QByteArray m_text;
};

Q_DECLARE_METATYPE(PairingToken)

// Whether a and b are the same bytes, in a time that depends on the length of a only.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);
