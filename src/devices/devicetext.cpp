/*
 * Formats the monitor's figures as short display texts, without state or side effects. Negative
 * measurements mean unknown and become a dash. The larger texts are built from the smaller ones:
 * streamKindsText shortens names and passes them to streamsText, and checksDetailText uses
 * levelText, which uses unitText.
 */
#include "devices/devicetext.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {
// Built during static initialisation, so these functions must not be called from another file's
// static initialisers.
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
    // Reached only by a value outside the enum; without a default case the compiler can warn when
    // a state is added.
    return QString();
}

QString rateText(int nominalRate, double measuredRate)
{
    const QString measured = measuredRate < 0 ? dash : QString::number(measuredRate, 'f', 1);
    return QStringLiteral("%1 / %2").arg(nominalRate).arg(measured);
}

QString clockText(double clockRateHz, double clockErrorPpm, bool valid)
{
    // Only the plus sign is added by hand, since a negative number brings its own minus.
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
    // percent is already in percent, not a fraction: 3 lost of 750 comes in as 0.4 and gives "3
    // (0.40 %)".
    return QStringLiteral("%1 (%2 %)").arg(count).arg(percent, 0, 'f', 2);
}

QString ageText(qint64 ms)
{
    if (ms < 0)
        return dash;
    // The branch is chosen before rounding, so 9960 ms reads "10.0 s"; from 10000 ms on the
    // division truncates and 10999 ms reads "10 s".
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
    // The three texts go in with one arg call, so a "%1" inside an id, model or serial is not
    // taken for a placeholder.
    const QString ending = QStringLiteral("-%1-%2-%3").arg(appId, model, serial);
    QVector<StreamStatus> kinds = streams;
    for (StreamStatus& stream : kinds) {
        // The size test keeps a name that consists of the ending alone from becoming empty.
        if (stream.name.endsWith(ending) && stream.name.size() > ending.size())
            stream.name.chop(ending.size());
    }
    return streamsText(kinds);
}

QString unitText(const QString& unit)
{
    return unit == QLatin1String("uV") ? QStringLiteral("\u00b5V") : unit;
}

QString levelText(double value, const QString& unit)
{
    const double magnitude = std::abs(value);
    // The sign does not count, and the choice precedes rounding: 9.999 gives "10.00", -35.4 gives
    // "-35.4" and 1500.2 gives "1500".
    const int decimals = magnitude < 10.0 ? 2 : magnitude < 1000.0 ? 1 : 0;
    const QString number = QString::number(value, 'f', decimals);
    return unit.isEmpty() ? number : number + QLatin1Char(' ') + unitText(unit);
}

QString checksText(const QVector<ChannelCheck>& checks)
{
    // A channel whose checkWord is none of these is left out of the counts, so a new word has to
    // be added here to show up.
    static const char* const order[] = {"ok", "saturated", "flat", "mains"};
    QStringList parts;
    for (const char* word : order) {
        const QString text = QLatin1String(word);
        const auto count = std::count_if(checks.cbegin(), checks.cend(),
                                         [&](const ChannelCheck& c) { return checkWord(c) == text; });
        if (count > 0)
            parts << QStringLiteral("%1 %2").arg(count).arg(text);
    }
    return parts.isEmpty() ? dash : parts.join(QStringLiteral(", "));
}

QString checksDetailText(const QStringList& labels, const QVector<ChannelCheck>& checks,
                         const QString& unit)
{
    QStringList lines;
    for (int c = 0; c < checks.size(); ++c) {
        // value(c) yields an empty text past the end of the list, so at(c) is reached only for an
        // existing label; otherwise the channel's number from 1 serves.
        const QString label = labels.value(c).isEmpty() ? QString::number(c + 1) : labels.at(c);
        const ChannelCheck& check = checks.at(c);
        if (!check.known) {
            lines << label + QStringLiteral(": -");
            continue;
        }
        QString line = QStringLiteral("%1: %2; %3 RMS, %4 peak-to-peak")
                           .arg(label, checkWord(check), levelText(check.rms, unit),
                                levelText(check.peakToPeak, unit));
        // Appended as a separate text, so that arg does not search the label already in the line.
        // mainsShare is a fraction: 0.98 prints as 98.
        if (check.mainsHz > 0)
            line += QStringLiteral(", %1 Hz hum %2 (%3 % of its band)")
                        .arg(check.mainsHz)
                        .arg(levelText(check.mainsRms, unit))
                        .arg(qRound(100.0 * check.mainsShare));
        if (check.saturatedShare > 0)
            line += QStringLiteral(", %1 % at the converter's limits")
                        .arg(100.0 * check.saturatedShare, 0, 'f', 1);
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}
