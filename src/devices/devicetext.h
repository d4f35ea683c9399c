#pragma once

#include "devices/devicestats.h"
#include "devices/signalchecks.h"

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
// A stream's unit as people write it: "uV" as "\u00b5V", others as they are.
QString unitText(const QString& unit);
// A level in the stream's unit: "35.4 \u00b5V"; two decimals below 10, one below 1000, none
// above.
QString levelText(double value, const QString& unit);
// A device's channel checks in a few words, by each channel's word: "6 ok, 1 flat, 1 mains"
// (ok first, then as checkWord orders them); a dash while none is known.
QString checksText(const QVector<ChannelCheck>& checks);
// One line per channel: "Fp1: mains; 38.1 \u00b5V RMS, 140 \u00b5V peak-to-peak, 50 Hz hum
// 14.1 \u00b5V (98 % of its band)"; a channel not yet judged: "Fp1: -".
QString checksDetailText(const QStringList& labels, const QVector<ChannelCheck>& checks,
                         const QString& unit);
