/*
 * Turns the stored columns of a trace into the bytes a page draws, and device history into JSON.
 * traceAnswer drives the trace side: it reads the layout, derives window and thinning from it,
 * reads the newest window, merges columns into groups, takes the scale and has encodeTrace write
 * what the page lacks. Column numbers change unit on the way: stored columns up to thinTrace,
 * groups of thin columns after it. Lows and highs lie column after column with one value per
 * channel, so array offsets are columns times channels.
 */
#include "status/tracereport.h"

#include "devices/signalchecks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Rounds up, so a column only partly inside the window counts: 250 Hz with 8 samples per column
// gives (2500 + 7) / 8 = 313. Without a usable rate or column size the window is all the trace can
// hold.
int traceWindowColumns(int sampleRate, int samplesPerColumn)
{
    if (sampleRate <= 0 || samplesPerColumn <= 0)
        return TraceBuffer::capacityColumns;
    const qint64 columns =
        (qint64(traceWindowSeconds) * sampleRate + samplesPerColumn - 1) / samplesPerColumn;
    return int(std::clamp<qint64>(columns, 1, TraceBuffer::capacityColumns));
}

// Rounding up guarantees the fit: 313 columns in a width of 100 give (313 + 99) / 100 = 4, hence
// 79 groups, where 3 would give 105. A window narrower than the width gives 1, which merges
// nothing.
int traceThinning(int windowColumns, int width)
{
    width = std::clamp(width, minTraceWidth, maxTraceWidth);
    return std::max(1, (windowColumns + width - 1) / width);
}

TraceView thinTrace(const TraceView& view, int thin)
{
    thin = std::max(1, thin);
    TraceView thinned = view;
    thinned.samplesPerColumn = view.samplesPerColumn * thin;
    // First is rounded up and end down, so partly held groups fall away: columns 10 to 29 thinned
    // by 4 give first 3 and end 7, covering columns 12 to 27. When no group is whole, end is
    // raised to first and the result is empty.
    const qint64 first = (view.firstColumn + thin - 1) / thin;
    const qint64 end = std::max(first, view.endColumn / thin);
    thinned.firstColumn = first;
    thinned.endColumn = end;
    const int channels = view.channels;
    const int count = int(end - first);
    // Each extreme starts at the far end of the float range, so the first value compared replaces
    // it.
    thinned.low.fill(std::numeric_limits<float>::max(), count * channels);
    thinned.high.fill(std::numeric_limits<float>::lowest(), count * channels);
    for (int g = 0; g < count; ++g) {
        for (int k = 0; k < thin; ++k) {
            const qint64 column = (first + g) * thin + k;
            // Column numbers are absolute while the arrays begin at the view's first column, hence
            // the subtraction.
            const int source = int(column - view.firstColumn) * channels;
            for (int c = 0; c < channels; ++c) {
                float& low = thinned.low[g * channels + c];
                float& high = thinned.high[g * channels + c];
                low = std::min(low, view.low.at(source + c));
                high = std::max(high, view.high.at(source + c));
            }
        }
    }
    thinned.markers.clear();
    // Works on copies, as the caller's view must stay unchanged. Markers of partial groups go too:
    // with thin 4 and first 3, column 11 gives group 2 and is left out.
    for (TraceMarker marker : view.markers) {
        marker.column /= thin;
        if (marker.column >= first && marker.column < end)
            thinned.markers.append(marker);
    }
    return thinned;
}

QByteArray encodeTrace(const TraceView& thinned, quint64 device, int thin, int windowColumns,
                       const TraceScale& scale)
{
    QJsonArray centres;
    for (const float centre : scale.centre)
        centres.append(double(centre));
    QJsonArray markers;
    for (const TraceMarker& marker : thinned.markers)
        markers.append(QJsonObject{{QStringLiteral("column"), double(marker.column)},
                                   {QStringLiteral("text"), marker.text},
                                   {QStringLiteral("loss"), marker.kind == MarkerKind::Loss}});
    QJsonArray checks;
    for (int c = 0; c < thinned.channels; ++c)
        checks.append(checkWord(thinned.checks.value(c)));
    const double secondsPerColumn =
        thinned.sampleRate > 0 ? double(thinned.samplesPerColumn) / thinned.sampleRate : 0.0;
    const QByteArray head =
        QJsonDocument(QJsonObject{
                          {QStringLiteral("epoch"), double(thinned.epoch)},
                          {QStringLiteral("device"), double(device)},
                          {QStringLiteral("channels"), thinned.channels},
                          {QStringLiteral("labels"), QJsonArray::fromStringList(thinned.labels)},
                          {QStringLiteral("unit"), thinned.unit},
                          {QStringLiteral("thin"), thin},
                          {QStringLiteral("seconds_per_column"), secondsPerColumn},
                          {QStringLiteral("window_columns"), (windowColumns + thin - 1) / thin},
                          {QStringLiteral("first"), double(thinned.firstColumn)},
                          {QStringLiteral("end"), double(thinned.endColumn)},
                          {QStringLiteral("markers"), markers},
                          {QStringLiteral("checks"), checks},
                          {QStringLiteral("span"), scale.span},
                          {QStringLiteral("centres"), centres},
                      })
            .toJson(QJsonDocument::Compact);
    // The eight bytes before the head keep the alignment, so only the head's length matters: 301
    // bytes need 3 more, and the outer remainder turns 4 into 0 for a length that already fits.
    const int padding = (4 - head.size() % 4) % 4;
    const qsizetype values = qsizetype(thinned.low.size());
    QByteArray bytes;
    bytes.reserve(8 + head.size() + padding + 8 * values);
    bytes.append("KZT1", 4);
    char length[4];
    // The length leaves out the padding; a reader must round it up to a multiple of 4 to find the
    // floats.
    qToLittleEndian<quint32>(quint32(head.size()), length);
    bytes.append(length, 4);
    bytes.append(head);
    bytes.append(padding, '\0');
    for (const QVector<float>* part : {&thinned.low, &thinned.high}) {
        // The pointer is taken after resize, which may move the buffer. Both parts get room for
        // the count of low, so high must hold equally many values.
        const qsizetype at = bytes.size();
        bytes.resize(at + 4 * values);
        char* out = bytes.data() + at;
        for (const float value : *part) {
            quint32 bits = 0;
            std::memcpy(&bits, &value, 4);
            qToLittleEndian<quint32>(bits, out);
            out += 4;
        }
    }
    return bytes;
}

namespace {

// Leaves out the columns of `view` before `column`, and the markers that fell into them.
void dropColumnsBefore(TraceView& view, qint64 column)
{
    // Clamping makes a column before the view drop nothing and one past its end drop everything,
    // leaving firstColumn equal to endColumn.
    const qint64 first = std::clamp(column, view.firstColumn, view.endColumn);
    const int dropped = int(first - view.firstColumn);
    if (dropped == 0)
        return;
    view.low.remove(0, dropped * view.channels);
    view.high.remove(0, dropped * view.channels);
    view.firstColumn = first;
    view.markers.erase(std::remove_if(view.markers.begin(), view.markers.end(),
                                      [first](const TraceMarker& marker) {
                                          return marker.column < first;
                                      }),
                       view.markers.end());
}

} // namespace

QByteArray traceAnswer(const TraceRequest& request, const TraceReader& read)
{
    // The layout first (no columns), to size the window and the thinning.
    const TraceView layout = read(std::numeric_limits<qint64>::max(), 0);
    if (layout.epoch == 0)
        return QByteArray();
    const int windowColumns = traceWindowColumns(layout.sampleRate, layout.samplesPerColumn);
    const int thin = traceThinning(windowColumns, request.width);
    // The whole newest window, one column group more so that its oldest group is whole: the
    // scale is taken over all of it, as the page shows it, though the page lacks only the
    // groups from `from` on.
    const TraceView view = read(0, windowColumns + thin);
    // The device can go between the two reads, so the second is checked as well.
    if (view.epoch == 0)
        return QByteArray();
    TraceView thinned = thinTrace(view, thin);
    // At most one window of groups, which is never more than the width asked.
    const int windowGroups = (windowColumns + thin - 1) / thin;
    // The extra columns can complete one group too many: a window of 312 thinned by 4 is 78
    // groups, but 316 columns starting on a multiple of 4 hold 79.
    dropColumnsBefore(thinned, thinned.endColumn - windowGroups);
    const TraceScale scale = traceScale(thinned);
    // Here from counts groups, as firstColumn does by now. A value past the end still gets an
    // answer, with a head but no columns.
    if (request.from >= 0)
        dropColumnsBefore(thinned, request.from);
    return encodeTrace(thinned, request.device, thin, windowColumns, scale);
}

QByteArray historyJson(const QVector<DeviceHistoryRecord>& devices, qint64 nowMs)
{
    QJsonArray list;
    for (const DeviceHistoryRecord& device : devices) {
        QJsonArray points;
        for (const HistoryPoint& point : device.points) {
            // A negative rate becomes null, while 0 stays a figure. The clock error may itself be
            // negative, so a separate flag tells whether it is known. A bucket that started 30
            // seconds before nowMs gets -30.
            points.append(QJsonArray{
                double(point.startMs - nowMs) / 1000.0,
                point.measuredRate >= 0 ? QJsonValue(point.measuredRate) : QJsonValue(),
                point.clockKnown ? QJsonValue(point.clockErrorPpm) : QJsonValue(),
                double(point.packets),
                double(point.lostPackets),
            });
        }
        list.append(QJsonObject{{QStringLiteral("id"), double(device.id)},
                                {QStringLiteral("application"), device.appId},
                                {QStringLiteral("model"), device.model},
                                {QStringLiteral("serial"), device.serial},
                                {QStringLiteral("points"), points}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("bucket_seconds"),
                                      double(DeviceHistory::bucketMs) / 1000.0},
                                     {QStringLiteral("devices"), list}})
        .toJson(QJsonDocument::Compact);
}
