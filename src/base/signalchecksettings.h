#pragma once

#include <QString>

// The thresholds of the per-channel signal checks, in the stream's unit where they are levels
// (both device families announce µV). A plain value: the command line fills it, the device
// monitor hands it to every device's checks.
struct SignalCheckSettings {
    // The checks look at the last this many whole seconds of a channel.
    int windowSeconds = 4;
    // A peak-to-peak at or below this over the window: the channel is flat.
    double flatBelow = 1.0;
    // A value at this share of the converter's limit or beyond counts as at the limit; one
    // such value in the window: the channel is saturated (clipping).
    double saturatedShare = 0.999;
    // The mains lines' share of the power in their band at least this, and their RMS at least
    // mainsFloor: the channel carries mains hum.
    double mainsShare = 0.5;
    double mainsFloor = 1.0;

    bool operator==(const SignalCheckSettings& other) const;
};

// Reads "key=value,key=value" over the defaults in `settings`: window (1 to 60 whole
// seconds), flat (0 or more), saturated (0.5 to 1), mains-share (0 to 1), mains-floor (0 or
// more). Returns an empty text when every part reads well, else what is wrong (settings then
// unchanged).
QString readSignalCheckSettings(const QString& text, SignalCheckSettings* settings);

// The settings as readSignalCheckSettings reads them: "window=4,flat=1,...".
QString signalCheckSettingsText(const SignalCheckSettings& settings);
