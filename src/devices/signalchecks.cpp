/*
 * Turns per-second channel blocks into verdicts, holding no state of its own. The converter range
 * and the mains bins are worked out from the stream's layout, the blocks are filled from samples
 * and Goertzel states, and the judge merges a window of them into level, clipping and mains
 * figures with flags. The remaining functions turn those flags into words and counts.
 */
#include "devices/signalchecks.h"

#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>

double ConverterRange::fullScale() const
{
    return known() ? std::max(std::abs(low), std::abs(high)) : 0.0;
}

ConverterRange converterRange(int bits, double scale)
{
    if (bits < 1 || bits > 32 || scale == 0.0 || !std::isfinite(scale))
        return {};
    // 16 bits at scale 0.5 give 32768 steps, so -16384 to 16383.5; a negative scale swaps the
    // ends, hence the min and max below.
    const double steps = std::ldexp(1.0, bits - 1);
    const double a = -steps * scale;
    const double b = (steps - 1.0) * scale;
    return {std::min(a, b), std::max(a, b)};
}

std::vector<MainsBin> mainsBins(int sampleRate)
{
    std::vector<MainsBin> bins;
    const double nyquist = sampleRate / 2.0;
    const int widest = bandOffsetsHz[std::size(bandOffsetsHz) - 1];
    for (int m = 0; m < mainsKinds; ++m) {
        for (int h = 1; h <= mainsHarmonics; ++h) {
            const double hz = double(h * mainsFrequencies[m]);
            // At 250 Hz the limit is 125: 50, 100, 60 and 120 fit with their bands (120 + 3 =
            // 123), 150 and 180 do not, which leaves 20 bins.
            if (hz + widest >= nyquist)
                break;
            bins.push_back({hz, m, true});
            for (int offset : bandOffsetsHz) {
                bins.push_back({hz - offset, m, false});
                bins.push_back({hz + offset, m, false});
            }
        }
        if (bins.empty())
            return bins; // not even the 50 Hz line: no mains estimate at all
    }
    return bins;
}

double goertzelMeanSquare(double s1, double s2, double coefficient, qint64 length)
{
    if (length <= 0)
        return 0.0;
    // Rounding can push a power near zero slightly negative, which would later reach a square
    // root.
    const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    return 2.0 * power / (double(length) * double(length));
}

bool ChannelCheck::operator==(const ChannelCheck& other) const
{
    return known == other.known && rms == other.rms && peakToPeak == other.peakToPeak
           && saturatedShare == other.saturatedShare && mainsHz == other.mainsHz
           && mainsShare == other.mainsShare && mainsRms == other.mainsRms
           && flags == other.flags;
}

ChannelCheck judgeChannel(const ChannelBlock* blocks, int count, bool limitsKnown,
                          bool mainsMeasured, const SignalCheckSettings& settings)
{
    ChannelCheck check;
    qint64 samples = 0;
    double weighted = 0.0;
    for (int b = 0; b < count; ++b) {
        samples += blocks[b].count;
        weighted += double(blocks[b].count) * blocks[b].mean;
    }
    if (samples <= 0)
        return check;
    check.known = true;
    // The blocks' spreads joined about the window's mean (each block keeps its own about its
    // own mean, which holds its precision under a large DC offset).
    const double mean = weighted / double(samples);
    double m2 = 0.0;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    qint64 atLimits = 0;
    double line[mainsKinds] = {};
    double band[mainsKinds] = {};
    for (int b = 0; b < count; ++b) {
        const ChannelBlock& block = blocks[b];
        if (block.count <= 0)
            continue;
        const double offset = block.mean - mean;
        // Two blocks of 250 samples with means 1 and 3 have a window mean of 2, so each adds 250 x
        // 1 for its offset.
        m2 += block.m2 + double(block.count) * offset * offset;
        low = std::min(low, block.low);
        high = std::max(high, block.high);
        atLimits += block.atLimits;
        for (int m = 0; m < mainsKinds; ++m) {
            // Averaged per block rather than per sample, which weighs blocks equally whatever
            // their length.
            line[m] += block.line[m] / count;
            band[m] += block.band[m] / count;
        }
    }
    check.rms = std::sqrt(std::max(0.0, m2) / double(samples));
    check.peakToPeak = high - low;
    check.saturatedShare = limitsKnown ? double(atLimits) / double(samples) : -1.0;
    if (mainsMeasured) {
        // The mains whose lines carry more power: the one of the local grid, or what is left
        // of either (its share then tells hum from noise).
        const int chosen = line[1] > line[0] ? 1 : 0;
        const double total = line[chosen] + band[chosen];
        check.mainsHz = mainsFrequencies[chosen];
        // Noise spread evenly over a line and its four side bins gives about 0.2, hum alone nearly
        // 1. The test on total avoids 0 / 0 on a silent channel.
        check.mainsShare = total > 0.0 ? line[chosen] / total : 0.0;
        check.mainsRms = std::sqrt(line[chosen]);
    }
    // At or below, so a floor of 0 still flags a constant channel.
    if (check.peakToPeak <= settings.flatBelow)
        check.flags |= FlatFlag;
    if (limitsKnown && atLimits > 0)
        check.flags |= SaturatedFlag;
    // The share is a ratio and can be high for a tiny hum, so the lines' RMS must reach the floor
    // too.
    if (mainsMeasured && check.mainsShare >= settings.mainsShare
        && check.mainsRms >= settings.mainsFloor)
        check.flags |= MainsFlag;
    return check;
}

QString checkWord(const ChannelCheck& check)
{
    if (!check.known)
        return QStringLiteral("-");
    // A channel stuck at a limit is both flat and saturated; the order of these tests makes it
    // read saturated.
    if (check.flags & SaturatedFlag)
        return QStringLiteral("saturated");
    if (check.flags & FlatFlag)
        return QStringLiteral("flat");
    if (check.flags & MainsFlag)
        return QStringLiteral("mains");
    return QStringLiteral("ok");
}

QStringList flagNames(int flags)
{
    QStringList names;
    if (flags & FlatFlag)
        names << QStringLiteral("flat");
    if (flags & SaturatedFlag)
        names << QStringLiteral("saturated");
    if (flags & MainsFlag)
        names << QStringLiteral("mains");
    return names;
}

int countFlagged(const QVector<ChannelCheck>& checks, int flag)
{
    return int(std::count_if(checks.cbegin(), checks.cend(), [flag](const ChannelCheck& check) {
        return check.known && (check.flags & flag);
    }));
}
