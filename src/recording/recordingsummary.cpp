/*
 * Builds the recording texts from the values passed in, with no shared state; both longer texts
 * format their time through durationText.
 */
#include "recording/recordingsummary.h"

QString durationText(qint64 ms)
{
    if (ms < 0)
        ms = 0;
    // Integer division cuts the tenths instead of rounding: 12999 ms gives 12 and 999 / 100 = 9,
    // so "12.9 s".
    return QStringLiteral("%1.%2 s").arg(ms / 1000).arg((ms % 1000) / 100);
}

QString recordingSummaryText(qint64 durationMs, const QVector<StreamCount>& streams)
{
    QStringList parts{durationText(durationMs)};
    for (const StreamCount& stream : streams)
        parts << QStringLiteral("%1: %2 samples").arg(stream.name).arg(stream.samples);
    return parts.join(QStringLiteral("; "));
}

QString recordingStatusText(const QString& file, qint64 elapsedMs, std::int64_t bytes,
                            const QStringList& streams)
{
    return QStringLiteral("recording %1; %2; %3 bytes; streams: %4")
        .arg(file, durationText(elapsedMs))
        .arg(bytes)
        .arg(streams.join(QStringLiteral(", ")));
}
