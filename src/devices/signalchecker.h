#pragma once

#include "devices/signalchecks.h"

#include <QVector>

#include <vector>

// The signal checks of one device's channels over a sliding window of whole seconds. Samples
// come in blocks; each second of them leaves one ChannelBlock per channel (running sums for
// level, range and converter limits, and Goertzel filters at the mains lines and their bands,
// so no transform runs and no sample is kept), and the window's verdicts are judged again as
// each second completes. A sample costs a few additions per channel and mains bin, nothing is
// allocated after configure. Not thread-safe: its owner (DeviceStats) guards it.
class SignalChecker
{
public:
    // Starts afresh for this layout; nothing is checked while channels or sampleRate is 0.
    void configure(int channels, int sampleRate, ConverterRange range,
                   const SignalCheckSettings& settings);
    // Starts afresh with the same layout (a new run).
    void clear();
    // `samples` samples of `channels` values each, sample after sample; channels beyond the
    // configured count are ignored, configured ones the block lacks read as 0.
    void append(const float* values, int samples, int channels);
    void append(const double* values, int samples, int channels);

    // One verdict per configured channel, as of the last whole second.
    const QVector<ChannelCheck>& checks() const { return m_checks; }
    int channels() const { return m_channels; }
    const SignalCheckSettings& settings() const { return m_settings; }
    // Samples a block (one second) takes.
    int blockLength() const { return m_blockLength; }

private:
    template <typename Value>
    void appendValues(const Value* values, int samples, int channels);
    void closeBlock();
    void resetBlock();

    int m_channels = 0;
    int m_blockLength = 0;
    SignalCheckSettings m_settings;
    bool m_limitsKnown = false;
    double m_lowLimit = 0.0;  // a value at or below is at the converter's limit
    double m_highLimit = 0.0; // at or above, likewise
    std::vector<MainsBin> m_bins;
    std::vector<double> m_coefficients; // per bin

    // The block being filled, per channel; deviations are taken from a reference (the last
    // block's mean) so that a large DC offset costs no precision.
    int m_filled = 0;
    bool m_referenceSet = false;
    std::vector<double> m_reference;
    std::vector<double> m_sum;
    std::vector<double> m_sumSquares;
    std::vector<double> m_low;
    std::vector<double> m_high;
    std::vector<qint64> m_atLimits;
    std::vector<double> m_s1; // Goertzel states, bin after bin, m_channels each
    std::vector<double> m_s2;
    // Samples a run of appendValues takes at most: its deviations stay in the cache.
    static constexpr int runSamples = 32;
    std::vector<double> m_deviation; // a run's, sample after sample, per channel

    // The last windowSeconds blocks, channel after channel.
    std::vector<ChannelBlock> m_blocks;
    int m_blocksHeld = 0;
    int m_nextBlock = 0;
    QVector<ChannelCheck> m_checks;
};
