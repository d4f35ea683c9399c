// The clock exchange's arithmetic and texts.
#include "relay/clocksync.h"

#include <QLocale>

#include <cmath>

// Turns one four-time exchange into an offset and a round trip, and converts clock times to and
// from text; the reply builder formats only the hub's two times.
double clockOffset(const ClockExchange& exchange)
{
    return ((exchange.t2 - exchange.t1) + (exchange.t3 - exchange.t4)) / 2.0;
}

double clockRoundTrip(const ClockExchange& exchange)
{
    // With t1 = 10, t2 = 110.2, t3 = 110.3 and t4 = 10.5 this gives 0.5 - 0.1 = 0.4.
    return (exchange.t4 - exchange.t1) - (exchange.t3 - exchange.t2);
}

std::optional<double> readClockTime(const QString& text)
{
    // "1,5" and "1,000" are refused rather than read as 15 or 1000.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = c.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString clockTimeText(double seconds)
{
    return QString::number(seconds, 'f', 6);
}

QString clockSyncReplyValue(const QString& t1Text, double t2, double t3)
{
    return t1Text + QLatin1Char('/') + clockTimeText(t2) + QLatin1Char('/') + clockTimeText(t3);
}
