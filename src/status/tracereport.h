#pragma once

#include "devices/devicehistory.h"
#include "devices/tracebuffer.h"
#include "devices/tracescale.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// The status page's live trace and last hour as the status server answers them: pure
// functions over trace views and history points.

// The span of the page's live trace.
inline constexpr int traceWindowSeconds = 10;

// What the page asks of /trace: the device (its monitor id), the width it draws in (columns)
// and the first column it lacks (-1: the newest window).
struct TraceRequest {
    quint64 device = 0;
    int width = 800;
    qint64 from = -1;
};
inline constexpr int minTraceWidth = 16;
inline constexpr int maxTraceWidth = 4096;

// Columns of a trace that span traceWindowSeconds (at most what the trace holds), and how
// many of them make one column of the answer so that the window fits into `width`.
int traceWindowColumns(int sampleRate, int samplesPerColumn);
int traceThinning(int windowColumns, int width);

// Joins every `thin` consecutive columns, aligned at multiples of thin, into one: the lowest
// low and highest high of each channel. Only whole groups are kept, numbered by their first
// column / thin; markers go to their group.
TraceView thinTrace(const TraceView& view, int thin);

// Reads a trace from `read` (the device's columns from a column on, at most the newest n;
// epoch 0 when the device is not there) and answers `request`: the thinned columns the page
// lacks, at most one window of them (never more than the width asked), with the scale of the
// whole window (traceScale). Empty when the device has no trace.
using TraceReader = std::function<TraceView(qint64 fromColumn, int maxColumns)>;
QByteArray traceAnswer(const TraceRequest& request, const TraceReader& read);

// The answer's bytes: "KZT1", the length of a JSON head (unsigned 32-bit little-endian), the
// head (UTF-8), zero bytes up to a multiple of 4, then the columns' lows and then their highs,
// each column's channels in order, as 32-bit little-endian floats. The head: epoch, device,
// channels, labels, unit, thin, seconds_per_column, window_columns, first, end (the thinned
// columns held), markers ({column, text, loss}), checks (each channel's check word), span (the
// lanes' height in the unit, which the scale bar shows) and centres (each lane's middle).
QByteArray encodeTrace(const TraceView& thinned, quint64 device, int thin, int windowColumns,
                       const TraceScale& scale);

// One device's last hour for /history.
struct DeviceHistoryRecord {
    quint64 id = 0;
    QString appId;
    QString model;
    QString serial;
    QVector<HistoryPoint> points;
};

// /history: {"bucket_seconds", "devices": [{id, application, model, serial, points}]}; a point
// is [seconds from now to its start (0 or less), measured rate or null, clock error in ppm or
// null, packets, lost packets].
QByteArray historyJson(const QVector<DeviceHistoryRecord>& devices, qint64 nowMs);
