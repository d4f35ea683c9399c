#include "devices/signalchecker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void SignalChecker::configure(int channels, int sampleRate, ConverterRange range,
                              const SignalCheckSettings& settings)
{
    m_channels = std::max(0, channels);
    m_blockLength = std::max(0, sampleRate);
    m_settings = settings;
    m_settings.windowSeconds = std::max(1, settings.windowSeconds);
    m_limitsKnown = range.known();
    m_lowLimit = range.low * m_settings.saturatedShare;
    m_highLimit = range.high * m_settings.saturatedShare;
    m_bins = mainsBins(m_blockLength);
    m_coefficients.clear();
    for (const MainsBin& bin : m_bins)
        m_coefficients.push_back(2.0 * std::cos(2.0 * M_PI * bin.hz / double(m_blockLength)));
    const std::size_t perChannel = std::size_t(m_channels);
    m_reference.assign(perChannel, 0.0);
    m_sum.assign(perChannel, 0.0);
    m_sumSquares.assign(perChannel, 0.0);
    m_low.assign(perChannel, 0.0);
    m_high.assign(perChannel, 0.0);
    m_atLimits.assign(perChannel, 0);
    m_deviation.assign(perChannel * std::size_t(runSamples), 0.0);
    m_s1.assign(m_bins.size() * perChannel, 0.0);
    m_s2.assign(m_bins.size() * perChannel, 0.0);
    m_blocks.assign(perChannel * std::size_t(m_settings.windowSeconds), ChannelBlock());
    clear();
}

void SignalChecker::clear()
{
    m_blocksHeld = 0;
    m_nextBlock = 0;
    m_referenceSet = false;
    m_checks = QVector<ChannelCheck>(m_channels);
    resetBlock();
}

void SignalChecker::resetBlock()
{
    m_filled = 0;
    std::fill(m_sum.begin(), m_sum.end(), 0.0);
    std::fill(m_sumSquares.begin(), m_sumSquares.end(), 0.0);
    std::fill(m_low.begin(), m_low.end(), std::numeric_limits<double>::infinity());
    std::fill(m_high.begin(), m_high.end(), -std::numeric_limits<double>::infinity());
    std::fill(m_atLimits.begin(), m_atLimits.end(), 0);
    std::fill(m_s1.begin(), m_s1.end(), 0.0);
    std::fill(m_s2.begin(), m_s2.end(), 0.0);
}

void SignalChecker::append(const float* values, int samples, int channels)
{
    appendValues(values, samples, channels);
}

void SignalChecker::append(const double* values, int samples, int channels)
{
    appendValues(values, samples, channels);
}

namespace {

// One bin's Goertzel steps, s0 = x + k * s1 - s2, over `run` samples of `count` channels'
// deviations (sample after sample): each channel's states stay in registers for the whole run,
// and where SSE2 is there, eight channels go side by side. Every channel sees the same
// operations in the same order as one scalar step at a time, so the states are the same to
// the last bit.
void goertzelSteps(const double* deviations, std::size_t count, int run, double k, double* s1,
                   double* s2)
{
    std::size_t c = 0;
#if defined(__SSE2__)
    const __m128d kk = _mm_set1_pd(k);
    // One step of a pair of channels.
    auto step = [kk](__m128d x, __m128d& one, __m128d& two) {
        const __m128d zero = _mm_sub_pd(_mm_add_pd(x, _mm_mul_pd(kk, one)), two);
        two = one;
        one = zero;
    };
    for (; c + 8 <= count; c += 8) {
        __m128d one0 = _mm_loadu_pd(s1 + c), two0 = _mm_loadu_pd(s2 + c);
        __m128d one1 = _mm_loadu_pd(s1 + c + 2), two1 = _mm_loadu_pd(s2 + c + 2);
        __m128d one2 = _mm_loadu_pd(s1 + c + 4), two2 = _mm_loadu_pd(s2 + c + 4);
        __m128d one3 = _mm_loadu_pd(s1 + c + 6), two3 = _mm_loadu_pd(s2 + c + 6);
        const double* x = deviations + c;
        for (int s = 0; s < run; ++s, x += count) {
            step(_mm_loadu_pd(x), one0, two0);
            step(_mm_loadu_pd(x + 2), one1, two1);
            step(_mm_loadu_pd(x + 4), one2, two2);
            step(_mm_loadu_pd(x + 6), one3, two3);
        }
        _mm_storeu_pd(s1 + c, one0), _mm_storeu_pd(s2 + c, two0);
        _mm_storeu_pd(s1 + c + 2, one1), _mm_storeu_pd(s2 + c + 2, two1);
        _mm_storeu_pd(s1 + c + 4, one2), _mm_storeu_pd(s2 + c + 4, two2);
        _mm_storeu_pd(s1 + c + 6, one3), _mm_storeu_pd(s2 + c + 6, two3);
    }
#endif
    for (; c < count; ++c) {
        double one = s1[c];
        double two = s2[c];
        for (int s = 0; s < run; ++s) {
            const double zero = deviations[std::size_t(s) * count + c] + k * one - two;
            two = one;
            one = zero;
        }
        s1[c] = one;
        s2[c] = two;
    }
}

} // namespace

// Samples are taken in runs of at most runSamples that never cross the end of a block. Each
// run first turns its samples into deviations (scratch, sample after sample), then feeds every
// channel's sums and every bin's Goertzel states with the whole run: a bin's states stay in
// the cache for the run's samples instead of every bin's being walked for each sample. Each
// channel's sums and each bin's recurrence see the same values in the same order as one
// sample at a time would, so the figures are the same to the last bit.
template <typename Value>
void SignalChecker::appendValues(const Value* values, int samples, int channels)
{
    const int taken = std::clamp(channels, 0, m_channels);
    if (m_channels == 0 || m_blockLength == 0 || samples <= 0)
        return;
    const std::size_t count = std::size_t(m_channels);
    const int bins = int(m_bins.size());
    for (int done = 0; done < samples;) {
        const int run = std::min({samples - done, m_blockLength - m_filled, runSamples});
        const Value* first = values + std::ptrdiff_t(done) * channels;
        if (!m_referenceSet) {
            for (std::size_t c = 0; c < count; ++c)
                m_reference[c] = int(c) < taken ? double(first[c]) : 0.0;
            m_referenceSet = true;
        }
        // Level, range and limits, channel after channel; the run's deviations kept.
        double* const deviations = m_deviation.data();
        for (int s = 0; s < run; ++s) {
            const Value* sample = first + std::ptrdiff_t(s) * channels;
            double* deviation = deviations + std::size_t(s) * count;
            for (std::size_t c = 0; c < count; ++c) {
                const double value = int(c) < taken ? double(sample[c]) : 0.0;
                const double d = value - m_reference[c];
                deviation[c] = d;
                m_sum[c] += d;
                m_sumSquares[c] += d * d;
                m_low[c] = std::min(m_low[c], value);
                m_high[c] = std::max(m_high[c], value);
                m_atLimits[c] +=
                    m_limitsKnown && (value <= m_lowLimit || value >= m_highLimit) ? 1 : 0;
            }
        }
        for (int b = 0; b < bins; ++b) {
            goertzelSteps(deviations, count, run, m_coefficients[std::size_t(b)],
                          m_s1.data() + std::size_t(b) * count, m_s2.data() + std::size_t(b) * count);
        }
        done += run;
        m_filled += run;
        if (m_filled == m_blockLength)
            closeBlock();
    }
}

void SignalChecker::closeBlock()
{
    const int window = m_settings.windowSeconds;
    const std::size_t count = std::size_t(m_channels);
    const double n = double(m_filled);
    for (std::size_t c = 0; c < count; ++c) {
        ChannelBlock& block = m_blocks[c * std::size_t(window) + std::size_t(m_nextBlock)];
        block = ChannelBlock();
        block.count = m_filled;
        const double sum = m_sum[c];
        block.mean = m_reference[c] + sum / n;
        block.m2 = std::max(0.0, m_sumSquares[c] - sum * sum / n);
        block.low = m_low[c];
        block.high = m_high[c];
        block.atLimits = m_atLimits[c];
        for (std::size_t b = 0; b < m_bins.size(); ++b) {
            const MainsBin& bin = m_bins[b];
            const double meanSquare = goertzelMeanSquare(m_s1[b * count + c], m_s2[b * count + c],
                                                         m_coefficients[b], m_filled);
            (bin.line ? block.line : block.band)[bin.mains] += meanSquare;
        }
        m_reference[c] = block.mean; // the next block's deviations stay small
    }
    m_nextBlock = (m_nextBlock + 1) % window;
    m_blocksHeld = std::min(window, m_blocksHeld + 1);
    for (std::size_t c = 0; c < count; ++c)
        m_checks[int(c)] = judgeChannel(m_blocks.data() + c * std::size_t(window), m_blocksHeld,
                                        m_limitsKnown, !m_bins.empty(), m_settings);
    resetBlock();
}
