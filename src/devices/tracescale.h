#pragma once

#include "devices/tracebuffer.h"

#include <QVector>

// How a trace's lanes are drawn: every lane spans `span` units of the signal, one step of
// 1, 2 or 5 times a power of ten, about its channel's own mean; the scale bar is one lane tall
// and says `span`. The status page (from the server's figure) and the window both draw with it.
struct TraceScale {
    double span = 1.0;     // the lanes' shared height in the signal's unit
    QVector<float> centre; // each lane's middle: its channel's mean
    QVector<double> own;   // each channel's own span, the same steps (lanes scaled one by one)
};

// The columns of `view` that hold zero samples standing in for lost packets: from a loss
// marker's column up to and including the column of the marker after it (its "data recover",
// where the fill ends), or to the view's end. A marker that is not a loss with no loss before
// it in the view ends a fill that began before the view.
QVector<bool> zeroFillColumns(const TraceView& view);

// The scale of `view`, from what its channels really carry:
// - zero-filled columns (zeroFillColumns) are left out, so a loss never widens the scale;
// - each channel's mean (over its columns' midpoints, but the hundredth farthest from it) is
//   its lane's middle, so a DC offset never sets the scale;
// - a channel's extent is how far from its mean all its columns reach but the widest
//   hundredth of them (at least one when it has two or more), so a single spike is cut at
//   its lane's edge instead of flattening every lane;
// - the span is twice the widest extent of the channels the checks do not call saturated
//   (a clipped channel is cut at its lane's edges), with a tenth to spare, rounded up to a
//   step; of every channel when all are saturated; 1 unit when every channel is flat or the
//   view holds no columns that count.
TraceScale traceScale(const TraceView& view);

// The smallest of 1, 2 and 5 times a power of ten that is at least `value` (> 0).
double niceStepAtLeast(double value);
