/*
 * Works out how to draw a trace view: a middle value for each channel, one span shared by the
 * lanes and a span of each channel's own. traceScale first has zeroFillColumns mark the columns
 * between a loss and the marker that ends it, and measures only the others. It then finds a robust
 * centre per channel, measures how far the columns reach from it, and rounds the doubled reach up
 * through niceStepAtLeast. Outliers are dropped in both passes by Largest, which avoids sorting
 * whole channels.
 */
#include "devices/tracescale.h"

#include "devices/signalchecks.h"

#include <algorithm>
#include <cmath>
#include <vector>

double niceStepAtLeast(double value)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, is caught
    // as well.
    if (!(value > 0) || !std::isfinite(value))
        return 1.0;
    // The power of ten at or below the value: 0.03 gives 0.01, and the first step that reaches it
    // is 5, so the result is 0.05.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        // A hair of slack, so that 2 stays 2 where log10 rounds a little low.
        if (step * power >= value * (1.0 - 1e-9))
            return step * power;
    }
    return 10.0 * power;
}

namespace {

// The k largest of the values it was given, in a small sorted array: one comparison for most
// values, since k is small against their count. smallest() is the k-th largest.
class Largest
{
public:
    explicit Largest(int k) : m_k(std::max(1, k)) { m_top.reserve(std::size_t(m_k)); }
    void add(double value)
    {
        if (int(m_top.size()) == m_k) {
            // A full array ignores a value no larger than its smallest; otherwise the smallest
            // makes room, so the size never passes k and the order stays ascending.
            if (value <= m_top.front())
                return;
            m_top.erase(m_top.begin());
        }
        m_top.insert(std::upper_bound(m_top.begin(), m_top.end(), value), value);
    }
    double smallest() const { return m_top.empty() ? 0.0 : m_top.front(); }

private:
    int m_k;
    std::vector<double> m_top;
};

} // namespace

QVector<bool> zeroFillColumns(const TraceView& view)
{
    const int count = std::max(0, view.columnCount());
    QVector<bool> filled(count, false);
    const auto indexOf = [&view, count](qint64 column) {
        // May return count itself, one past the last column, because the results also serve as the
        // end of a range.
        return int(std::clamp<qint64>(column - view.firstColumn, 0, count));
    };
    bool inFill = false;
    qint64 fillFrom = view.firstColumn;
    bool sawMarker = false;
    for (const TraceMarker& marker : view.markers) {
        if (marker.kind == MarkerKind::Loss) {
            // A second loss inside an open fill keeps the earlier start.
            if (!inFill)
                fillFrom = marker.column;
            // A first marker that is not a loss means the fill began before the view, so it is
            // marked from the first column. In a view starting at column 100, such a marker at 105
            // marks indices 0 to 5.
            inFill = true;
        } else if (inFill || !sawMarker) {
            // Its own column holds the fill's last samples when the fill ended inside it.
            std::fill(filled.begin() + indexOf(inFill ? fillFrom : view.firstColumn),
                      filled.begin() + indexOf(marker.column + 1), true);
            inFill = false;
        }
        sawMarker = true;
    }
    // No marker closed the last fill, so it runs to the end of the view.
    if (inFill)
        std::fill(filled.begin() + indexOf(fillFrom), filled.end(), true);
    return filled;
}

TraceScale traceScale(const TraceView& view)
{
    const int channels = view.channels;
    const int columns = view.columnCount();
    TraceScale scale;
    scale.centre.fill(0.0f, channels);
    scale.own.fill(0.0, channels);
    if (channels <= 0 || columns <= 0
        || view.low.size() < qsizetype(columns) * channels
        || view.high.size() < qsizetype(columns) * channels)
        return scale;
    const QVector<bool> filled = zeroFillColumns(view);
    std::vector<int> counted;
    counted.reserve(std::size_t(columns));
    for (int j = 0; j < columns; ++j) {
        if (!filled.at(j))
            counted.push_back(j);
    }
    const int n = int(counted.size());
    // About one column in a hundred is left out, but at least one: 5 of 500, 1 of 50. A single
    // column is kept, so something always remains to measure.
    const int leftOut = n >= 2 ? std::max(1, n / 100) : 0;
    std::vector<double> extent(std::size_t(channels), 0.0);
    if (n > 0) {
        // Column after column, every channel at once, as the values lie in memory.
        const float* lows = view.low.constData();
        const float* highs = view.high.constData();
        const auto middle = [&](int j, int c) {
            return (double(lows[j * channels + c]) + highs[j * channels + c]) / 2.0;
        };
        // Each channel's mean of its columns' middles, then again without the leftOut
        // farthest from it, so that a single spike does not move the lane's middle.
        std::vector<double> plain(std::size_t(channels), 0.0);
        for (const int j : counted)
            for (int c = 0; c < channels; ++c)
                plain[std::size_t(c)] += middle(j, c);
        for (double& mean : plain)
            mean /= n;
        // Holding one more than leftOut makes smallest() the largest distance still accepted, once
        // the leftOut farthest are set aside.
        std::vector<Largest> farthest(std::size_t(channels), Largest(leftOut + 1));
        for (const int j : counted)
            for (int c = 0; c < channels; ++c)
                farthest[std::size_t(c)].add(std::abs(middle(j, c) - plain[std::size_t(c)]));
        std::vector<double> bound(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            bound[std::size_t(c)] = farthest[std::size_t(c)].smallest();
        std::vector<double> kept(std::size_t(channels), 0.0);
        std::vector<int> keptCount(std::size_t(channels), 0);
        for (const int j : counted) {
            for (int c = 0; c < channels; ++c) {
                const double value = middle(j, c);
                // The bound is itself one of the distances, so with finite values at least one
                // column passes and the division by keptCount below is not by zero. Ties with the
                // bound are kept too.
                if (std::abs(value - plain[std::size_t(c)]) <= bound[std::size_t(c)]) {
                    kept[std::size_t(c)] += value;
                    ++keptCount[std::size_t(c)];
                }
            }
        }
        // How far from it the columns reach, but the widest leftOut.
        std::vector<Largest> widestReach(std::size_t(channels), Largest(leftOut + 1));
        std::vector<double> mean(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            mean[std::size_t(c)] = kept[std::size_t(c)] / keptCount[std::size_t(c)];
            scale.centre[c] = float(mean[std::size_t(c)]);
        }
        for (const int j : counted) {
            for (int c = 0; c < channels; ++c) {
                const double centre = mean[std::size_t(c)];
                widestReach[std::size_t(c)].add(std::max(double(highs[j * channels + c]) - centre,
                                                         centre - double(lows[j * channels + c])));
            }
        }
        for (int c = 0; c < channels; ++c)
            extent[std::size_t(c)] = std::max(0.0, widestReach[std::size_t(c)].smallest());
    }
    double widest = 0.0;
    double widestOfAll = 0.0;
    for (int c = 0; c < channels; ++c) {
        // A saturated channel would stretch the shared span and flatten the others, so it does not
        // count towards it. The checks may be empty or shorter than the channels, hence the test
        // of the size.
        const bool saturated = c < view.checks.size() && view.checks.at(c).known
                               && (view.checks.at(c).flags & SaturatedFlag);
        if (!saturated)
            widest = std::max(widest, extent[std::size_t(c)]);
        widestOfAll = std::max(widestOfAll, extent[std::size_t(c)]);
    }
    // When no unsaturated channel has any extent, the saturated ones set the span after all.
    if (!(widest > 0))
        widest = widestOfAll;
    const auto spanOf = [](double reachFromMean) {
        // Twice the reach covers both sides of the centre, with a tenth to spare: a reach of 40
        // gives 88 and a span of 100, while 50 gives 110 and a span of 200.
        return reachFromMean > 0 ? niceStepAtLeast(2.0 * reachFromMean * 1.1) : 0.0;
    };
    scale.span = widest > 0 ? spanOf(widest) : 1.0;
    for (int c = 0; c < channels; ++c) {
        const double own = spanOf(extent[std::size_t(c)]);
        // A flat channel has no span of its own and takes the shared one, which is 1 when every
        // channel is flat.
        scale.own[c] = own > 0 ? own : scale.span;
    }
    return scale;
}
