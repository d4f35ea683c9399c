#pragma once

#include "devices/devicestats.h"

#include <QString>
#include <QVector>

// The texts of the device monitor (the window's table and the status page), one function per
// figure kind.
QString deviceStateText(DeviceState state);
// "250 / 249.8": nominal and measured rate in Hz; a dash for an unknown measurement.
QString rateText(int nominalRate, double measuredRate);
// The device's own clock as the time stamps measure it: "250.512 (+2048 ppm)" once the
// estimate has settled, "settling" before, a dash with no estimate.
QString clockText(double clockRateHz, double clockErrorPpm, bool valid);
// How far the device's last packet came behind its clock: "1.21 s"; a dash when not known.
QString lagText(double seconds);
// "12 (0.40 %)": a count and its share of the run; a count of 0 alone.
QString lossText(qint64 count, double percent);
// Time since the last packet: tenths of a second below 10 s, whole seconds above; a dash when
// there was none.
QString ageText(qint64 ms);
// Stream names, one a line, each after whether a consumer is connected to it.
QString streamsText(const QVector<StreamStatus>& streams);
// The same, each name without the device's own "-<appId>-<model>-<serial>" ending, which its
// row already shows: "[consumer] EEG", "[none] MARK-EEG". Other names stay whole.
QString streamKindsText(const QVector<StreamStatus>& streams, const QString& appId,
                        const QString& model, const QString& serial);
