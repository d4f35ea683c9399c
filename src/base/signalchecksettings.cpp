/*
 * Compares the signal check thresholds, reads them from a key=number list and writes them with the
 * same keys. The reader splits the text at commas, puts each value through a strict number check
 * and then through its key's own range, if it has one. Results gather in a copy that replaces the
 * caller's settings after the last part has passed, so the first bad part ends the reading with
 * nothing changed.
 */
#include "base/signalchecksettings.h"

#include <QStringList>

#include <cmath>

bool SignalCheckSettings::operator==(const SignalCheckSettings& other) const
{
    return windowSeconds == other.windowSeconds && flatBelow == other.flatBelow
           && saturatedShare == other.saturatedShare && mainsShare == other.mainsShare
           && mainsFloor == other.mainsFloor;
}

namespace {

// A plain decimal number (no exponent, no sign), so that "nan" and "inf" never pass.
bool readPlainNumber(const QString& text, double* number)
{
    if (text.isEmpty())
        return false;
    int dots = 0;
    // isDigit also accepts the digits of other scripts, hence the limit to ASCII. A minus sign
    // fails here too, so the callers never see a negative number.
    for (const QChar c : text) {
        if (c == QLatin1Char('.'))
            ++dots;
        else if (!c.isDigit() || c.unicode() > 127)
            return false;
    }
    bool ok = false;
    *number = text.toDouble(&ok);
    return ok && dots <= 1 && std::isfinite(*number);
}

} // namespace

QString readSignalCheckSettings(const QString& text, SignalCheckSettings* settings)
{
    // Starting from the caller's values keeps every key the text does not name; a key named twice
    // takes its last value.
    SignalCheckSettings read = *settings;
    // Empty parts are kept so that they are refused: a trailing comma as in "flat=1," leaves a
    // part without "=", and so does an empty text.
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        // Only the first "=" separates: "flat=1=2" gives the value "1=2", which is then no number.
        const int equals = part.indexOf(QLatin1Char('='));
        const QString key = part.left(equals).trimmed();
        const QString valueText = equals < 0 ? QString() : part.mid(equals + 1).trimmed();
        double value = 0.0;
        if (equals < 0 || !readPlainNumber(valueText, &value))
            return QStringLiteral("'%1' is no key=number").arg(part);
        const auto outside = [&](double low, double high) {
            return value < low || value > high;
        };
        if (key == QLatin1String("window")) {
            // The comparison with floor goes by value, not spelling: "4.0" passes as 4, "4.5" is
            // refused.
            if (outside(1, 60) || value != std::floor(value))
                return QStringLiteral("window needs whole seconds from 1 to 60, not '%1'")
                    .arg(valueText);
            read.windowSeconds = int(value);
        } else if (key == QLatin1String("flat")) {
            // Needs no range check, since readPlainNumber has let no sign through.
            read.flatBelow = value;
        } else if (key == QLatin1String("saturated")) {
            if (outside(0.5, 1.0))
                return QStringLiteral("saturated needs a share from 0.5 to 1, not '%1'")
                    .arg(valueText);
            read.saturatedShare = value;
        } else if (key == QLatin1String("mains-share")) {
            if (outside(0.0, 1.0))
                return QStringLiteral("mains-share needs a share from 0 to 1, not '%1'")
                    .arg(valueText);
            read.mainsShare = value;
        } else if (key == QLatin1String("mains-floor")) {
            read.mainsFloor = value;
        } else {
            return QStringLiteral("unknown check setting '%1' (window, flat, saturated, "
                                  "mains-share, mains-floor)")
                .arg(key);
        }
    }
    *settings = read;
    return QString();
}

QString signalCheckSettingsText(const SignalCheckSettings& settings)
{
    return QStringLiteral("window=%1,flat=%2,saturated=%3,mains-share=%4,mains-floor=%5")
        .arg(settings.windowSeconds)
        .arg(settings.flatBelow)
        .arg(settings.saturatedShare)
        .arg(settings.mainsShare)
        .arg(settings.mainsFloor);
}
