#include "devices/timebase.h"

#include <algorithm>
#include <cmath>

namespace {

// Link delay assumed at least, so a fit over a very short span is never fully trusted.
constexpr double minDelaySpread = 0.0005;
// Below this many points (a few seconds) every packet refits: the estimate settles fastest.
constexpr std::size_t eagerPoints = 16;
// Fits between two measurements of the link's scatter.
constexpr int scatterEvery = 16;
// The least scatter taken for a link: lines some microseconds apart show no bend.
constexpr double minScatter = 20e-6;

// The middle value (the upper one of an even count); reorders the values.
double median(std::vector<double>& values)
{
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

qint64 samplesIn(double seconds, double period)
{
    return std::max<qint64>(1, qint64(std::llround(seconds / period)));
}

} // namespace

TimeBase::TimeBase(double nominalRate)
    : m_nominalPeriod(nominalRate > 0.0 ? 1.0 / nominalRate : 1.0),
      m_priorPeriod(m_nominalPeriod),
      m_stretchSamples(samplesIn(stretch.count(), m_nominalPeriod)),
      m_windowSamples(samplesIn(window.count(), m_nominalPeriod)),
      m_pauseSamples(samplesIn(pauseWindow.count(), m_nominalPeriod)),
      m_settleSamples(samplesIn(settleSpan.count(), m_nominalPeriod)),
      m_period(m_nominalPeriod),
      m_stepPeriod(m_nominalPeriod)
{
}

bool TimeBase::lineEstablished() const
{
    // Only a line that has held for a settled span, with most points close above it, is
    // trusted to tell delay from rate. Early on, and while a backlog handed over at the start
    // still makes up much of the fit, the fit goes on learning from every packet.
    return rateMeasured() && m_spread <= lateJitter.count();
}

double TimeBase::lateTolerance(qint64 index) const
{
    // What link jitter and a clock that changed its rate since the line last had an arrival
    // of its own can explain, up to what it can over the window; beyond, the arrival is delay.
    // So an app that falls behind and stays behind stays delay: the line goes on at its rate.
    // The rate is as uncertain as the link's scatter over the fit's span says, at least
    // rateUncertainty.
    const double t = std::min(double(index - m_onLineIndex) * m_nominalPeriod, window.count());
    const double uncertainty = std::max(rateUncertainty, m_scatter / m_spanSeconds);
    return lateJitter.count() + uncertainty * t + 0.5 * maxRateChange * t * t;
}

void TimeBase::addPacket(qint64 lastIndex, double arrival)
{
    const bool delayed = m_havePacket && isDelay(lastIndex, arrival);
    if (!delayed) {
        m_onLineIndex = lastIndex;
        takePoint(lastIndex, arrival);
    }
    m_havePacket = true;
    m_lag = std::max(0.0, arrival - estimate(lastIndex));

    // Stamps continue at a period that closes their distance to the line.
    if (m_haveStamp) {
        const double distance = m_lastStamp - estimate(m_lastIndex);
        if (distance < -jumpDistance.count()) {
            m_haveStamp = false; // far behind: go on from the line
            ++m_restarts;
        }
        const double slew =
            std::clamp(distance / correctionTime.count(), -maxSlew, maxSlew);
        m_stepPeriod = m_period * (1.0 - slew);
    }
}

bool TimeBase::isDelay(qint64 lastIndex, double arrival)
{
    const double lateness = arrival - estimate(lastIndex);
    // An arrival further above the line than a clock could have drifted is delay: the link or
    // the app held it back. It is no point of the fit, and neither is any other until
    // arrivals come back to the line: a sender that falls behind sends later and later,
    // faster than any clock changes its rate.
    bool delayed = lineEstablished() && lateness > lateTolerance(lastIndex);

    // A device that paused, or whose clock jumped, keeps its numbering while its packets now
    // arrive far later than the line: a step in lateness from one packet to the next, which
    // then holds (they come at their usual pace, equally late). Measure afresh from there.
    // Lateness that grows or shrinks is no pause: a sender that falls behind (its packets
    // later and later), or a link or app that hands over a backlog (each packet less late
    // than the one before); the line stands.
    if (lateness - m_lastLateness > pauseLateness.count()) {
        beginLateRun(lastIndex, arrival, lateness);
    } else if (m_lateSince >= 0 && lateness <= pauseLateness.count()) {
        m_lateSince = -1;
    } else if (m_lateSince >= 0 && lastIndex - m_lateSince >= m_pauseSamples
               && arrival - m_lateSinceArrival >= pauseWindow.count()) {
        const double allowed =
            pauseSteadiness.count() + pauseDrift * (arrival - m_lateSinceArrival);
        if (std::fabs(lateness - m_lateBy) <= allowed) {
            restartFit();
            delayed = false;
        } else {
            m_lateSince = -1;
        }
    }
    m_lastLateness = lateness;
    return delayed;
}

void TimeBase::takePoint(qint64 lastIndex, double arrival)
{
    // The earliest arrival of each stretch of samples is its point of the fit. The fit is
    // made again when a stretch begins, while it has few points, and when a packet arrives
    // earlier than the line says it can; in between the line stands (a refit walks the
    // whole window).
    const Point point{lastIndex, arrival};
    const qint64 key = lastIndex / m_stretchSamples;
    bool changed = true;
    if (!m_points.empty() && m_points.back().index / m_stretchSamples == key) {
        Point& last = m_points.back();
        if (arrival - double(lastIndex) * m_period < last.arrival - double(last.index) * m_period)
            last = point;
        changed = m_points.size() < eagerPoints || arrival < estimate(lastIndex);
    } else {
        m_points.push_back(point);
    }
    dropOldPoints(lastIndex);
    if (changed)
        refit();
}

void TimeBase::dropOldPoints(qint64 newest)
{
    // Points older than the window go once the window holds a settled span of its own; until
    // then (after a long stretch of delayed arrivals) the older ones still pin the line.
    const qint64 windowStart = newest - m_windowSamples;
    if (m_points.size() < 2 || m_points.front().index >= windowStart)
        return;
    auto inside = m_points.begin();
    while (inside != m_points.end() && inside->index < windowStart)
        ++inside;
    if (inside == m_points.end() || newest - inside->index < m_settleSamples)
        return;
    m_points.erase(m_points.begin(), inside);
}

void TimeBase::beginLateRun(qint64 index, double arrival, double lateness)
{
    m_lateSince = index;
    m_lateSinceArrival = arrival;
    m_lateBy = lateness;
}

void TimeBase::restartFit()
{
    m_priorPeriod = m_period;
    m_points.clear();
    m_lateSince = -1;
    ++m_restarts;
}

void TimeBase::refit()
{
    const Point& first = m_points.front();
    const Point& last = m_points.back();
    m_spanSeconds = double(last.index - first.index) * m_nominalPeriod;

    // Of all lines under every point, the one closest to them on the whole (least summed
    // delay) runs along the hull edge above the points' mean index. The whole window's line
    // averages the link's delays out best, but where the device's rate drifts, which bends the
    // points' curve, it is the curve's tangent of half a window ago. So the newer points'
    // line is found too, each point weighing e times less than one a focus of device time
    // newer (fitFocus on a quiet link, longer on one whose delays scatter the points).
    const double focus = fitFocus.count() * std::max(1.0, m_scatter / focusSpread.count());
    const double decay = std::exp(-stretch.count() / focus);
    double weightSum = 0.0;
    double indexSum = 0.0;
    double wholeSum = 0.0;
    // Lower convex hull, left to right (indices grow from stretch to stretch).
    m_hull.clear();
    for (const Point& p : m_points) {
        weightSum = weightSum * decay + 1.0;
        indexSum = indexSum * decay + double(p.index - first.index);
        wholeSum += double(p.index - first.index);
        while (m_hull.size() >= 2) {
            const Point& a = m_hull[m_hull.size() - 2];
            const Point& b = m_hull.back();
            const double cross = double(b.index - a.index) * (p.arrival - a.arrival)
                                 - (b.arrival - a.arrival) * double(p.index - a.index);
            if (cross > 0.0)
                break;
            m_hull.pop_back();
        }
        m_hull.push_back(p);
    }

    double period = m_priorPeriod;
    if (m_hull.size() >= 2) {
        auto edgeAbove = [this](double meanIndex) {
            std::size_t edge = 0;
            while (edge + 2 < m_hull.size() && double(m_hull[edge + 1].index) <= meanIndex)
                ++edge;
            return edge;
        };
        auto slopeOf = [this](std::size_t edge) {
            const Point& a = m_hull[edge];
            const Point& b = m_hull[edge + 1];
            return (b.arrival - a.arrival) / double(b.index - a.index);
        };
        // Where the curve is straight, the two lines meet at the newest point within the
        // link's scatter and the whole window's stands; where they part by more (once the line
        // is established), the rate is changing and the newer points' line takes over, fully
        // from twice that on.
        const std::size_t whole =
            edgeAbove(double(first.index) + wholeSum / double(m_points.size()));
        const std::size_t newer = edgeAbove(double(first.index) + indexSum / weightSum);
        const Point& a = m_hull[whole];
        const Point& n = m_hull[newer];
        const double wholeSlope = slopeOf(whole);
        const double newerSlope = slopeOf(newer);
        const double apart = n.arrival + double(last.index - n.index) * newerSlope
                             - (a.arrival + double(last.index - a.index) * wholeSlope);
        const double noise = 2.0 * std::max(m_scatter, minScatter);
        const double bend =
            lineEstablished() ? std::clamp(apart / noise - 1.0, 0.0, 1.0) : 0.0;
        const double fitted = wholeSlope + bend * (newerSlope - wholeSlope);
        const double fittedError =
            std::clamp(fitted / m_priorPeriod - 1.0, -maxClockError, maxClockError);

        // The median delay of the points above the hull is the link's scatter whatever the
        // curve: it sets the focus. It changes slowly, so it is measured every few fits.
        if (++m_fitsSinceScatter >= scatterEvery) {
            m_fitsSinceScatter = 0;
            m_delays.clear();
            std::size_t vertex = 0;
            for (const Point& p : m_points) {
                while (vertex + 2 < m_hull.size() && m_hull[vertex + 1].index <= p.index)
                    ++vertex;
                const Point& from = m_hull[vertex];
                const Point& to = m_hull[vertex + 1];
                m_delays.push_back(p.arrival - from.arrival
                                   - double(p.index - from.index) * (to.arrival - from.arrival)
                                         / double(to.index - from.index));
            }
            m_scatter = median(m_delays);
        }

        // Weigh the fit against the prior by how well the span pins the slope: the spread of
        // the points above the line over the span, against the spread of device rates. The
        // median delay, not the mean: packets a stalled link held back for seconds are few
        // and say nothing of how well the others pin the line.
        m_delays.clear();
        for (const Point& p : m_points)
            m_delays.push_back(p.arrival - (a.arrival + double(p.index - a.index) * wholeSlope));
        m_spread = median(m_delays);
        const double spread = std::max(minDelaySpread, m_spread);
        const double slopeError = spread / std::max(m_spanSeconds, 1e-9);
        const double prior2 = priorClockError * priorClockError;
        const double weight = prior2 / (prior2 + slopeError * slopeError);
        period = m_priorPeriod * (1.0 + weight * fittedError);
    }
    period = std::clamp(period, m_nominalPeriod * (1.0 - maxClockError),
                        m_nominalPeriod * (1.0 + maxClockError));
    m_period = period;

    // The line under every point at that slope: it touches the hull.
    double offset = first.arrival - double(first.index) * period;
    for (const Point& p : m_hull)
        offset = std::min(offset, p.arrival - double(p.index) * period);
    m_offset = offset;
}

double TimeBase::stamp(qint64 index)
{
    if (!m_haveStamp) {
        m_haveStamp = true;
        m_lastIndex = index;
        m_lastStamp = estimate(index);
        return m_lastStamp;
    }
    if (index > m_lastIndex) {
        m_lastStamp += double(index - m_lastIndex) * m_stepPeriod;
        m_lastIndex = index;
    }
    return m_lastStamp;
}
