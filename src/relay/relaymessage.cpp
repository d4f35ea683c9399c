// The relay wire format: reading a received message and building replies and notices.
#include "relay/relaymessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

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

} // namespace

std::optional<RelayMessage> readRelayMessage(const QString& text)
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
    message.type = object.value(QLatin1String("type")).toString();
    message.id = object.value(QLatin1String("id")).toString();
    message.target = object.value(QLatin1String("target")).toString();
    message.value = object.value(QLatin1String("value")).toString();
    message.targetType = object.value(QLatin1String("target_type")).toString();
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
