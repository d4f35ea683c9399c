/*
 * Formats the elapsed time, size and owner of a recording as short texts; each function works from
 * its argument alone, and the two number formatters answer a negative input with a dash.
 */
#include "status/recordingtext.h"

QString elapsedText(qint64 ms)
{
    if (ms < 0)
        return QStringLiteral("-");
    // Integer division drops the part of a second, so 999 ms still reads "0:00" and 1000 ms is the
    // first to read "0:01".
    const qint64 seconds = ms / 1000;
    const QChar zero(QLatin1Char('0'));
    // The first number stays unpadded and the last is filled to two digits: 754 s gives 754 / 60 =
    // 12 and 754 % 60 = 34, "12:34".
    if (seconds < 3600)
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);
    // From 3600 s on, the minutes wrap at 60 and are padded too: 3723 s gives 1, 62 % 60 = 2 and
    // 3, "1:02:03".
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

QString byteSizeText(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("-");
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    // The units are powers of 1024 and each bound is exclusive, so 1024 bytes is already "1.0
    // KiB"; 3482 bytes gives 3482 / 1024 = 3.4004, "3.4 KiB".
    if (bytes < (qint64(1) << 20))
        return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    if (bytes < (qint64(1) << 30))
        return QStringLiteral("%1 MiB").arg(double(bytes) / double(1 << 20), 0, 'f', 1);
    // No larger unit follows, so the number just keeps growing here; it gets two decimals because
    // a tenth of a GiB is over 100 MiB.
    return QStringLiteral("%1 GiB").arg(double(bytes) / double(1 << 30), 0, 'f', 2);
}

QString recordingOwnerText(const QString& appId)
{
    return appId.isEmpty() ? QStringLiteral("remote control") : appId;
}
