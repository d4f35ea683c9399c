// Reading and checking an event command.
#include "relay/eventrequest.h"

#include "relay/clocksync.h"

namespace {

// Checks a split event command step by step, value first and then time, and returns at the first
// failure with ok still false and the text for the sender. A request gets its value and stamp only
// after passing every check.
EventRequest refused(const QString& text)
{
    EventRequest request;
    request.failure = text;
    return request;
}

} // namespace

EventRequest readEventRequest(const QStringList& parts, double arrival)
{
    if (parts.size() < 3)
        return refused(QStringLiteral("invalid event: expected event/<time>/<value>"));
    // The split also cut the value at its own slashes, so the parts from index 2 on are joined
    // again: event, 12.5, a, b gives "a/b".
    const QString value = parts.mid(2).join(QLatin1Char('/'));
    if (value.isEmpty())
        return refused(QStringLiteral("invalid event: empty value"));
    // Counted in UTF-8 bytes, not characters: 600 two-byte letters make 1200 and are refused.
    if (value.toUtf8().size() > EventBounds::maxValueBytes)
        return refused(QStringLiteral("invalid event: value longer than %1 bytes")
                           .arg(EventBounds::maxValueBytes));

    double stamp = arrival;
    const QString& time = parts.at(1);
    if (!time.isEmpty()) {
        const std::optional<double> given = readClockTime(time);
        if (!given)
            return refused(QStringLiteral("invalid event: time is not a number"));
        using Seconds = std::chrono::duration<double>;
        // The limits themselves still pass: with arrival at 100, times from 40 to 101 are
        // accepted.
        if (*given < arrival - Seconds(EventBounds::maxPast).count())
            return refused(QStringLiteral("invalid event: time more than %1 s in the past")
                               .arg(EventBounds::maxPast.count()));
        if (*given > arrival + Seconds(EventBounds::maxFuture).count())
            return refused(QStringLiteral("invalid event: time more than %1 s in the future")
                               .arg(EventBounds::maxFuture.count()));
        stamp = *given;
    }
    EventRequest request;
    request.ok = true;
    request.value = value;
    request.stamp = stamp;
    return request;
}
