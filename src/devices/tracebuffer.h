#pragma once

#include "devices/signalchecks.h"
#include "lsl/sampleblock.h"

#include <QString>
#include <QStringList>
#include <QVector>

// A marker ("data lost", "data recover") at the trace column where it fell.
struct TraceMarker {
    qint64 column = 0;
    QString text;
    MarkerKind kind = MarkerKind::Other;
};

// A copy of part of a trace: the lowest and highest value of each channel in each column of
// consecutive samples, for the columns firstColumn up to (not including) endColumn.
struct TraceView {
    quint64 epoch = 0; // changes whenever the trace starts afresh (new layout or new run)
    int channels = 0;
    int sampleRate = 0;
    int samplesPerColumn = 1;
    QStringList labels;
    QString unit;            // of the values, e.g. "uV"; empty when not known
    double fullScale = 0.0;  // the largest magnitude the device can report; 0 when not known
    qint64 firstColumn = 0;
    qint64 endColumn = 0;
    QVector<float> low;  // column after column, `channels` values each
    QVector<float> high; // same layout as low
    QVector<TraceMarker> markers; // those that fell into the columns held, oldest first
    // Each channel's signal checks as the device's checker judged them (filled by the owner
    // of the trace; empty when it has none): the flags a trace shows come from there.
    QVector<ChannelCheck> checks;

    int columnCount() const { return int(endColumn - firstColumn); }
};

// The last few seconds of a device's samples, decimated for display: every column keeps the
// lowest and highest value per channel of samplesPerColumn consecutive samples, in a ring of
// capacityColumns columns, so memory stays bounded whatever the stream. Fed a block at a time;
// a column becomes visible once it is complete. Not thread-safe; its owner guards it.
class TraceBuffer
{
public:
    static constexpr int capacityColumns = 1024;
    static constexpr int columnsPerSecond = 100;
    static constexpr int maxChannels = 64;
    static constexpr int maxMarkers = 64;

    // Samples per column for a rate, so that a second spans about columnsPerSecond columns.
    static int samplesPerColumn(int sampleRate);

    // Starts afresh with this layout; channels beyond maxChannels are left out.
    // unit and fullScale (the largest magnitude the device's converter reports, 0 if not
    // known) travel with the view for the trace's scale bar and its saturation flag.
    void configure(int channels, int sampleRate, const QStringList& labels,
                   const QString& unit = QString(), double fullScale = 0.0);
    // Starts afresh with the same layout.
    void clear();
    // `samples` samples of `channels` values each, sample after sample. Channels beyond the
    // configured count are ignored; configured channels the block lacks read as 0.
    void append(const double* block, int samples, int channels);
    void append(const float* block, int samples, int channels);
    // A marker at the column the next sample falls into. A loss is drawn red with its label
    // before the line; any other marker (the recovery after a loss) green, its label after.
    void mark(const QString& text, MarkerKind kind);

    // The complete columns from `fromColumn` on, at most the newest `maxColumns` of them, and
    // never older than the ring holds.
    TraceView view(qint64 fromColumn, int maxColumns) const;
    qint64 endColumn() const { return m_endColumn; }

private:
    template <typename Value>
    void appendValues(const Value* block, int samples, int channels);
    void commitColumn();

    quint64 m_epoch = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    int m_samplesPerColumn = 1;
    QStringList m_labels;
    QString m_unit;
    double m_fullScale = 0.0;
    QVector<float> m_low;  // ring of capacityColumns columns
    QVector<float> m_high;
    QVector<float> m_pendingLow; // the column now filling
    QVector<float> m_pendingHigh;
    int m_pendingSamples = 0;
    qint64 m_endColumn = 0;
    QVector<TraceMarker> m_markers;
};
