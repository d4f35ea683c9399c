#pragma once

#include "devices/tracebuffer.h"

#include <QImage>
#include <QPixmap>
#include <QVector>
#include <QWidget>

// Live trace of one device: its channels stacked, each lane about its channel's mean and all
// drawn to one amplitude scale in the signal's unit (traceScale, the rule the status page
// draws with too), with a scale bar one lane tall and its value below the lanes (or, as an
// option that says so, each scaled to its own range); channels the device's signal checks
// flag (saturated, flat, mains) are flagged at their labels, whose column is as wide as the
// longest label needs (within bounds; a label cut short shows whole in its tooltip). Markers are drawn where they fell, their
// labels in a strip above the channels. The trace sweeps: each new column
// overwrites the oldest one at a cursor that runs left to right and wraps, with a short gap
// ahead of it. Each column is drawn once into a ring image as it arrives and a repaint copies
// only the new columns of that image, so the cost of a repaint grows neither with the channel
// count nor with the width; a channel is drawn again in full only when its scale changes,
// everything only when the layout or size does (or while a marker is shown). Owned by its
// parent (GUI thread).
class TraceWidget : public QWidget
{
    Q_OBJECT
public:
    // Bounds of the label column's width, which follows the labels.
    static constexpr int minLabelWidth = 56;
    static constexpr int maxLabelWidth = 160;
    // Every this many takes the scale is taken again over all columns shown.
    static constexpr int rescanEvery = 10;
    // Columns blanked ahead of the sweep's cursor, so the newest column stands out.
    static constexpr int sweepGap = 4;

    enum class Scaling {
        Shared,     // one amplitude scale for every channel, shown by a scale bar
        PerChannel, // each channel fills its band; amplitudes cannot be compared
    };
    // What the labels flag about a channel: the flags of its signal checks (SignalFlag).
    enum ChannelFlag { Flat = FlatFlag, Saturated = SaturatedFlag, Mains = MainsFlag };

    explicit TraceWidget(QWidget* parent = nullptr);

    void setScaling(Scaling scaling);
    Scaling scaling() const { return m_scaling; }
    // Flat | Saturated | Mains for a channel, as the last view's checks gave them.
    int channelFlags(int channel) const { return m_flags.value(channel); }
    // The scale bar's height (one lane) in the signal's unit and the unit; 0 when there is
    // none.
    QPair<double, QString> scaleBar() const;
    // The label column's width now.
    int labelWidth() const { return m_labelWidth; }
    // The channel whose lane holds the height y, or -1.
    int channelAt(int y) const;

    // Shows no trace, with a short text saying why.
    void clear(const QString& text);
    // Takes the columns of `view`. A view of another trace (epoch) or layout starts afresh;
    // one that does not follow on from the columns held drops the older ones.
    void append(const TraceView& view);

    quint64 epoch() const { return m_epoch; }
    int channelCount() const { return m_channels; }
    qint64 nextColumn() const { return m_end; }
    // Columns the plot area shows at its current size.
    int plotColumns() const;
    // The value range a channel is drawn with: centre and half the height of its band.
    QPair<float, float> channelScale(int channel) const;
    // The lanes' height (the plot's rows over its channels); 0 without channels.
    int bandHeight() const;
    // Markers within the columns held.
    QVector<TraceMarker> markers() const { return m_markers; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect laneArea() const; // the plot's place before its height is cut to whole lanes
    QRect plotRect() const;
    int stripHeight() const;
    void rescale(bool force);
    TraceView shownColumns() const;
    QString channelLabel(int channel) const;
    void fitLabelColumn();
    void redrawAll();
    void drawColumns(qint64 from, qint64 to, int channel); // channel -1: every channel
    void updateColumns(qint64 from, qint64 to);
    void renderLabels();
    void takeFlags(const QVector<ChannelCheck>& checks);

    QString m_idleText;
    int m_takes = 0;
    bool m_redrawn = false; // a whole channel or more was drawn again since the last take
    quint64 m_epoch = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    int m_samplesPerColumn = 1;
    QStringList m_labels;
    QVector<float> m_low; // ring of TraceBuffer::capacityColumns columns
    QVector<float> m_high;
    qint64 m_first = 0; // oldest column held
    qint64 m_end = 0;   // after the newest column held
    QVector<float> m_centre; // what each channel is drawn with: its lane's middle
    QVector<float> m_half;   // and half its lane's height, in the signal's unit
    QVector<int> m_flags;
    Scaling m_scaling = Scaling::Shared;
    QString m_unit;
    QVector<ChannelCheck> m_checks; // the last view's, for the scale
    bool m_scaled = false; // the scale was taken over columns since the trace started afresh
    int m_labelWidth = minLabelWidth;
    QVector<TraceMarker> m_markers;
    QImage m_canvas; // plotColumns() wide; column c is drawn at x = c % width
    QPixmap m_labelPixmap;
};
