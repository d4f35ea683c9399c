#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// The texts a member reads about a recording.

struct StreamCount {
    QString name;
    std::uint64_t samples = 0;
};

// Seconds with one decimal: 12345 ms gives "12.3 s".
QString durationText(qint64 ms);

// record_stop's answer: "<duration>; <stream>: <n> samples; ..." in the streams' order.
QString recordingSummaryText(qint64 durationMs, const QVector<StreamCount>& streams);

// record_status's answer while recording: "recording <file>; <elapsed>; <bytes> bytes;
// streams: <a>, <b>".
QString recordingStatusText(const QString& file, qint64 elapsedMs, std::int64_t bytes,
                            const QStringList& streams);
