#include "devices/tracescale.h"

#include "devices/signalchecks.h"

#include <algorithm>
#include <cmath>
#include <vector>

double niceStepAtLeast(double value)
{
    if (!(value > 0) || !std::isfinite(value))
        return 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        // A hair of slack, so that 2 stays 2 where log10 rounds a little low.
        if (step * power >= value * (1.0 - 1e-9))
            return step * power;
    }
    return 10.0 * power;
}

namespace {

// The mean of `values` without the `leftOut` of them farthest from their plain mean, so that a
// single spike does not move a lane's middle. `scratch` is as large as values.
double trimmedMean(const std::vector<double>& values, int leftOut, std::vector<double>& scratch)
{
    const int n = int(values.size());
    double sum = 0.0;
    for (const double value : values)
        sum += value;
    const double mean = sum / n;
    if (leftOut <= 0 || leftOut >= n)
        return mean;
    for (int k = 0; k < n; ++k)
        scratch[std::size_t(k)] = std::abs(values[std::size_t(k)] - mean);
    const auto bound = scratch.begin() + (n - 1 - leftOut);
    std::nth_element(scratch.begin(), bound, scratch.end());
    const double farthest = *bound;
    double kept = 0.0;
    int count = 0;
    for (const double value : values) {
        if (std::abs(value - mean) <= farthest) {
            kept += value;
            ++count;
        }
    }
    return kept / count;
}

} // namespace

QVector<bool> zeroFillColumns(const TraceView& view)
{
    const int count = std::max(0, view.columnCount());
    QVector<bool> filled(count, false);
    const auto indexOf = [&view, count](qint64 column) {
        return int(std::clamp<qint64>(column - view.firstColumn, 0, count));
    };
    bool inFill = false;
    qint64 fillFrom = view.firstColumn;
    bool sawMarker = false;
    for (const TraceMarker& marker : view.markers) {
        if (marker.kind == MarkerKind::Loss) {
            if (!inFill)
                fillFrom = marker.column;
            inFill = true;
        } else if (inFill || !sawMarker) {
            // Its own column holds the fill's last samples when the fill ended inside it.
            std::fill(filled.begin() + indexOf(inFill ? fillFrom : view.firstColumn),
                      filled.begin() + indexOf(marker.column + 1), true);
            inFill = false;
        }
        sawMarker = true;
    }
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
    const int leftOut = n >= 2 ? std::max(1, n / 100) : 0;
    std::vector<double> middles(static_cast<std::size_t>(n));
    std::vector<double> reach(static_cast<std::size_t>(n));
    std::vector<double> extent(std::size_t(channels), 0.0);
    for (int c = 0; c < channels; ++c) {
        if (n == 0)
            break;
        for (int k = 0; k < n; ++k) {
            const int at = counted[std::size_t(k)] * channels + c;
            middles[std::size_t(k)] = (double(view.low.at(at)) + view.high.at(at)) / 2.0;
        }
        const double mean = trimmedMean(middles, leftOut, reach);
        for (int k = 0; k < n; ++k) {
            const int at = counted[std::size_t(k)] * channels + c;
            reach[std::size_t(k)] =
                std::max(double(view.high.at(at)) - mean, mean - double(view.low.at(at)));
        }
        const auto kept = reach.begin() + (n - 1 - leftOut);
        std::nth_element(reach.begin(), kept, reach.end());
        extent[std::size_t(c)] = std::max(0.0, *kept);
        scale.centre[c] = float(mean);
    }
    double widest = 0.0;
    double widestOfAll = 0.0;
    for (int c = 0; c < channels; ++c) {
        const bool saturated = c < view.checks.size() && view.checks.at(c).known
                               && (view.checks.at(c).flags & SaturatedFlag);
        if (!saturated)
            widest = std::max(widest, extent[std::size_t(c)]);
        widestOfAll = std::max(widestOfAll, extent[std::size_t(c)]);
    }
    if (!(widest > 0))
        widest = widestOfAll;
    const auto spanOf = [](double reachFromMean) {
        return reachFromMean > 0 ? niceStepAtLeast(2.0 * reachFromMean * 1.1) : 0.0;
    };
    scale.span = widest > 0 ? spanOf(widest) : 1.0;
    for (int c = 0; c < channels; ++c) {
        const double own = spanOf(extent[std::size_t(c)]);
        scale.own[c] = own > 0 ? own : scale.span;
    }
    return scale;
}
