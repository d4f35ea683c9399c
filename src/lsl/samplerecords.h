#pragma once

#include <QString>

// One buffered sample of each kind. `stamp` is its time stamp in seconds of the LSL clock, as it
// is pushed.

// An EEG (or EMG) sample: the first eegChannelCount values are used, the rest stay 0.0.
struct EegEmgSample {
    static constexpr int maxChannels = 64;
    float values[maxChannels] = {};
    double stamp = 0.0;
};

struct MarkerSample {
    QString text;
    double stamp = 0.0;
};
