#pragma once

#include <QString>

#include <optional>

// The clock exchange between an app and the hub, as plain arithmetic. The app sends its send
// time t1 (its own clock, seconds); the hub answers with t1 as sent, its receive time t2 and its
// send time t3 (the LSL clock, seconds); the app notes its receive time t4. The hub's clock then
// reads the app's time plus the offset, to within half the round trip.

struct ClockExchange {
    double t1 = 0.0; // app sends (app clock)
    double t2 = 0.0; // hub receives (LSL clock)
    double t3 = 0.0; // hub answers (LSL clock)
    double t4 = 0.0; // app receives (app clock)
};

// Hub clock minus app clock: ((t2 - t1) + (t3 - t4)) / 2. Exact when the way there and the way
// back took equally long; otherwise wrong by half their difference.
double clockOffset(const ClockExchange& exchange);

// Time on the wire both ways: (t4 - t1) - (t3 - t2). The exchange with the smallest round trip
// bounds the offset's error most tightly.
double clockRoundTrip(const ClockExchange& exchange);

// A time given as text: a decimal number in the C locale ("12.5", "-3", "1e3"), surrounding
// blanks allowed. Nothing for an empty text, text that is no number, infinities and NaN.
std::optional<double> readClockTime(const QString& text);

// A time on the LSL clock as the hub writes it: seconds with six decimals (microseconds).
QString clockTimeText(double seconds);

// The "value" of the answer to clock_sync: t1 exactly as the app sent it, then t2 and t3,
// separated by "/".
QString clockSyncReplyValue(const QString& t1Text, double t2, double t3);
