#pragma once

#include "base/signalchecksettings.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

// The per-channel signal checks as pure functions: what one second of a channel leaves
// behind (ChannelBlock), and the verdict over a window of such seconds (judgeChannel). The
// sums are fed by SignalChecker.

// What the checks found wrong with a channel; several can hold at once.
enum SignalFlag {
    FlatFlag = 1,      // no variation above the flat floor
    SaturatedFlag = 2, // values at the converter's limits (clipping)
    MainsFlag = 4,     // mains hum stands out of its band
};

// The values a converter can report, in the stream's unit; not known when low >= high.
struct ConverterRange {
    double low = 0.0;
    double high = 0.0;

    bool known() const { return low < high; }
    // The largest magnitude it reports; 0 when not known.
    double fullScale() const;
};

// A signed two's complement converter of `bits` bits (1 to 32) at `scale` units a step: from
// -2^(bits-1) x scale to (2^(bits-1) - 1) x scale (swapped for a negative scale). Unknown for
// other widths and for a scale of 0 or one that is not finite.
ConverterRange converterRange(int bits, double scale);

// The mains frequencies looked at, and how many harmonics of each (the line itself first).
inline constexpr int mainsFrequencies[] = {50, 60};
inline constexpr int mainsKinds = 2;
inline constexpr int mainsHarmonics = 3;
// A line's band is its own 1 Hz bin and the bins this many Hz either side of it. The bins next
// to the line are left out: mains a little off its nominal frequency leaks into them.
inline constexpr int bandOffsetsHz[] = {2, 3};

// One frequency the mains estimate measures (a Goertzel bin of one-second blocks).
struct MainsBin {
    double hz = 0.0;
    int mains = 0;     // index into mainsFrequencies
    bool line = false; // a mains line; else a bin of a line's band
    bool operator==(const MainsBin& other) const
    {
        return hz == other.hz && mains == other.mains && line == other.line;
    }
};

// The bins measured at sampleRate: each harmonic whose whole band lies below half the rate,
// with its band, 50 Hz lines first. Empty when not even the 50 Hz band fits.
std::vector<MainsBin> mainsBins(int sampleRate);

// The mean square a Goertzel filter over `length` samples ends with, from its last two states
// and its coefficient 2 cos(2 pi f / rate): a sine of amplitude A on the bin gives A^2 / 2.
double goertzelMeanSquare(double s1, double s2, double coefficient, qint64 length);

// What one block (a second) of one channel leaves for the checks.
struct ChannelBlock {
    qint64 count = 0;     // samples
    double mean = 0.0;
    double m2 = 0.0;      // sum of the squared deviations from mean
    double low = 0.0;
    double high = 0.0;
    qint64 atLimits = 0;  // samples at the converter's limits
    double line[mainsKinds] = {}; // mean square of the mains lines, per mains frequency
    double band[mainsKinds] = {}; // of the bins beside them (their bands without the lines)
};

// The verdict over a window of blocks of one channel.
struct ChannelCheck {
    bool known = false;      // at least one whole block seen
    double rms = 0.0;        // about the window's mean: a DC offset does not count
    double peakToPeak = 0.0;
    double saturatedShare = -1.0; // share of the samples at the limits; -1: limits not known
    int mainsHz = 0;              // the mains whose lines carry more power; 0: not measured
    double mainsShare = 0.0;      // its lines' share of the power in their bands
    double mainsRms = 0.0;        // the RMS of its lines
    int flags = 0;                // SignalFlag

    bool operator==(const ChannelCheck& other) const;
};

// Judges a channel over `count` blocks. limitsKnown: the converter's range is known (else no
// channel is saturated); mainsMeasured: the rate let the blocks measure mains.
ChannelCheck judgeChannel(const ChannelBlock* blocks, int count, bool limitsKnown,
                          bool mainsMeasured, const SignalCheckSettings& settings);

// The one word a channel's cell shows, the most telling flag first: "saturated", "flat",
// "mains", else "ok"; "-" while not known.
QString checkWord(const ChannelCheck& check);
// The flags' names in a fixed order: "flat", "saturated", "mains".
QStringList flagNames(int flags);
// How many channels carry `flag`.
int countFlagged(const QVector<ChannelCheck>& checks, int flag);
