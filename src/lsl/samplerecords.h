#pragma once

#include <QString>

// One buffered sample of each kind. `time` is the device time in milliseconds since the
// stream's first sample, as the data controller passes it.

// An EEG (or EMG) sample: the first adsChannelCount values are used, the rest stay 0.0.
struct AdsSample {
    static constexpr int maxChannels = 64;
    float values[maxChannels] = {};
    double time = 0.0;
};

// An inertial sample: the first imuChannelCount values are used, the rest stay 0.0.
struct ImuSample {
    static constexpr int maxChannels = 6;
    float values[maxChannels] = {};
    double time = 0.0;
};

struct MarkerSample {
    QString text;
    double time = 0.0;
};
