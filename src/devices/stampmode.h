#pragma once

// How the data controllers stamp their samples on the LSL clock.
enum class StampMode {
    // Where the device acquired each sample, estimated from when its packets arrive: follows
    // the device's own clock (the default).
    DeviceClock,
    // The first packet's arrival plus sample index / nominal rate, as earlier versions did, for
    // comparisons with older recordings.
    Nominal,
};

// The mode new data controllers take. Set once by main before the relay starts; read by the
// relay thread when it creates a controller. Any thread.
void setDefaultStampMode(StampMode mode);
StampMode defaultStampMode();
