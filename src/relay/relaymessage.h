#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <optional>

// A command's timeout when its message has no "timeout" key.
inline constexpr std::chrono::milliseconds defaultCommandTimeout{5000};

// One received relay message, with its keys read the way the relay reads them.
struct RelayMessage {
    QString type;
    QString id;
    QString target;
    QString value;
    QString targetType;
    // Milliseconds, before the command relay clamps it.
    int timeout = int(defaultCommandTimeout.count());
};

// Reads one received text frame. Returns nothing when the text is not JSON or its top level
// is a scalar; an array reads as an object without keys.
std::optional<RelayMessage> readRelayMessage(const QString& text);

// The same with the JSON parser alone, whatever the text's shape.
std::optional<RelayMessage> readParsedRelayMessage(const QString& text);

// Reads a text of the shape nearly every frame has, without a JSON parser: one object whose
// values are strings of printable ASCII without escapes, or integers of at most nine digits,
// each key once, with JSON's blanks around. Returns nothing for any other text, valid JSON or
// not; where it returns a message, it is the one readRelayMessage reads from the same text.
std::optional<RelayMessage> readPlainRelayMessage(QStringView text);

// Reads the keys of one message object. A text key whose value is not a JSON string (a
// number, boolean, array, object or null) reads as empty, so an id given as a number comes
// back empty in the reply.
RelayMessage readRelayObject(const QJsonObject& object);

// The "timeout" key, in milliseconds: absent defaultCommandTimeout; a JSON number with an
// integral value in the 32-bit signed range gives that value; anything else that is present (a
// string, a fraction, a value out of range, a boolean, null) gives 0.
int readTimeout(const QJsonObject& object);

// The wire form of every outgoing message: indented JSON, keys in ascending order, four
// blanks per level, a line break after the closing brace.
QString makeTypeValueText(const QString& type, const QString& value);
QString makeResultText(const QString& id, bool ok, const QString& value);
QString makeResultListText(const QString& id, bool ok, const QStringList& values);
