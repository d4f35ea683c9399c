#include "devices/devicetext.h"

#include <QStringList>

namespace {
const QString dash = QStringLiteral("-");
}

QString deviceStateText(DeviceState state)
{
    switch (state) {
    case DeviceState::WaitingForDescription:
        return QStringLiteral("waiting for description");
    case DeviceState::Streaming:
        return QStringLiteral("streaming");
    case DeviceState::Stopped:
        return QStringLiteral("stopped");
    case DeviceState::Gone:
        return QStringLiteral("gone");
    }
    return QString();
}

QString rateText(int nominalRate, double measuredRate)
{
    const QString measured = measuredRate < 0 ? dash : QString::number(measuredRate, 'f', 1);
    return QStringLiteral("%1 / %2").arg(nominalRate).arg(measured);
}

QString clockText(double clockRateHz, double clockErrorPpm, bool valid)
{
    if (valid)
        return QStringLiteral("%1 (%2%3 ppm)")
            .arg(clockRateHz, 0, 'f', 3)
            .arg(clockErrorPpm >= 0.0 ? QStringLiteral("+") : QString())
            .arg(clockErrorPpm, 0, 'f', 0);
    return clockRateHz > 0.0 ? QStringLiteral("settling") : dash;
}

QString lagText(double seconds)
{
    return seconds < 0.0 ? dash : QStringLiteral("%1 s").arg(seconds, 0, 'f', 2);
}

QString lossText(qint64 count, double percent)
{
    if (count == 0)
        return QStringLiteral("0");
    return QStringLiteral("%1 (%2 %)").arg(count).arg(percent, 0, 'f', 2);
}

QString ageText(qint64 ms)
{
    if (ms < 0)
        return dash;
    if (ms < 10000)
        return QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
    return QStringLiteral("%1 s").arg(ms / 1000);
}

QString streamsText(const QVector<StreamStatus>& streams)
{
    QStringList lines;
    for (const StreamStatus& stream : streams) {
        lines << (stream.consumer ? QStringLiteral("[consumer] ") : QStringLiteral("[none] "))
                     + stream.name;
    }
    return lines.join(QLatin1Char('\n'));
}

QString streamKindsText(const QVector<StreamStatus>& streams, const QString& appId,
                        const QString& model, const QString& serial)
{
    const QString ending = QStringLiteral("-%1-%2-%3").arg(appId, model, serial);
    QVector<StreamStatus> kinds = streams;
    for (StreamStatus& stream : kinds) {
        if (stream.name.endsWith(ending) && stream.name.size() > ending.size())
            stream.name.chop(ending.size());
    }
    return streamsText(kinds);
}
