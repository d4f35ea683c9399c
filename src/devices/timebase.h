#pragma once

#include <QtGlobal>

#include <chrono>
#include <deque>
#include <vector>

// Where one device run's samples were acquired, on the LSL clock, estimated from when its
// packets arrived. The device takes sample n at acquisition(n) = offset + n * period on its own
// clock; a packet leaves when its last sample is taken and arrives some delay later, never
// earlier. So the estimate is the line under the arrivals (least delay), not through them:
// the support line of the lower convex hull of the (last sample index, arrival) points of a
// sliding window, each point the earliest arrival of a short stretch of samples; where the
// points' curve bends (a rate that drifts), the line of the newer points. The slope is the
// device's real sample period; its offset the least delay of the link.
//
// A device clock changes its rate slowly (a crystal by parts per million, a converter warming
// up by at most about 1000 ppm a minute); a link or an app that falls behind delays its
// packets by percents of their pace at once. So, once the line is established, an arrival
// later than the line by more than link jitter and what the clock could have drifted since the
// line last had an arrival of its own (at most over the window) is delay, not rate: it is no
// point of the fit, and the line goes on as it was until arrivals come back to it, however
// long that takes. Points from before such a stretch stay in the fit until the window holds a
// settled span of newer ones.
//
// Stamps follow the estimate smoothly: each packet's samples continue from the last stamp at a
// period that closes the distance to the line within about correctionTime, never faster than
// maxSlew, so corrections never show as a step and stamps never go backwards. A device that
// paused (its packets suddenly all arrive much later than the line, and stay as late) and a
// run whose stamps fell far behind the line start again on the line; a new run gets a new
// time base.
//
// A pure value: no clock of its own, no Qt objects. Owned by a data controller, used in its
// thread.
class TimeBase
{
public:
    using Seconds = std::chrono::duration<double>;
    // Stretch of device time whose earliest arrival is one point of the fit.
    static constexpr Seconds stretch{0.25};
    // Device time the fit looks back over: long enough to average link delays out, short
    // enough to follow a rate that drifts with temperature. Older points go once the window
    // holds settleSpan of its own.
    static constexpr Seconds window{60.0};
    // How far the device's rate may lie from the nominal one; beyond, the nominal rate is
    // assumed to be wrong by that much at most.
    static constexpr double maxClockError = 0.10;
    // Spread of real devices' rates around nominal assumed before any measurement: the fit's
    // slope is weighed against it while the window is short.
    static constexpr double priorClockError = 0.005;
    // Stamps close their distance to the line within about this time...
    static constexpr Seconds correctionTime{1.0};
    // ...but never run faster or slower than the line's period by more than this fraction.
    static constexpr double maxSlew = 0.05;
    // A packet later than the one before by more than pauseLateness (against the line), and
    // every packet after it over this much device time and this much arrival time about as
    // late (within pauseSteadiness plus pauseDrift of the time since the first: link jitter
    // and a rate the line has not caught yet): the device paused (or its clock jumped); the
    // fit starts again.
    static constexpr Seconds pauseWindow{2.0};
    static constexpr Seconds pauseLateness{0.25};
    static constexpr Seconds pauseSteadiness{0.05};
    static constexpr double pauseDrift = 0.01;
    // Stamps further than this from the line start again on it (forward only).
    static constexpr Seconds jumpDistance{0.5};
    // Device time the fit must span before its rate counts as measured.
    static constexpr Seconds settleSpan{10.0};
    // The newer points' line weighs each point e times less than one fitFocus of device time
    // newer on a link whose earliest arrivals scatter by focusSpread or less (short enough to
    // follow a rate that changes as fast as a clock can), proportionally longer on a link that
    // scatters them more (long enough to average its delays out). It takes over from the
    // whole window's line where the two part by more than the link's scatter.
    static constexpr Seconds fitFocus{10.0};
    static constexpr Seconds focusSpread{0.0001};
    // Once the line is established (the fit spans settleSpan and its points' median delay
    // above it is lateJitter or less), an arrival is delay when it is later than the line by
    // more than lateJitter plus what the clock could have drifted since the line last had an
    // arrival of its own (at most over the window): a rate off by rateUncertainty (or more, as
    // the link's scatter over the span says), changing by maxRateChange a second (1000 ppm a
    // minute, a converter warming up).
    static constexpr Seconds lateJitter{0.020};
    static constexpr double rateUncertainty = 200e-6;
    static constexpr double maxRateChange = 1000e-6 / 60.0;

    explicit TimeBase(double nominalRate);

    // One accepted packet: the run's index of its last sample and its arrival time (seconds
    // of the LSL clock). Indices only grow within a run.
    void addPacket(qint64 lastIndex, double arrival);

    // Stamp (LSL seconds) of sample `index`; indices are asked in increasing order, each at
    // most once past the last one asked (asking the last one again gives its stamp again).
    // Before the first packet, indices are placed at the nominal rate from time 0.
    double stamp(qint64 index);

    // The line as estimated now: acquisition time of sample `index`.
    double estimate(qint64 index) const { return m_offset + double(index) * m_period; }
    // Samples per second of the device's own clock, as estimated now.
    double measuredRate() const { return 1.0 / m_period; }
    // (measured / nominal - 1) in parts per million.
    double clockErrorPpm() const { return (m_nominalPeriod / m_period - 1.0) * 1e6; }
    // The fit spans settleSpan of device time since the run (or the last pause) began.
    bool rateMeasured() const { return m_spanSeconds >= settleSpan.count(); }
    // Times the fit started again within this run (pauses, far jumps).
    int restarts() const { return m_restarts; }
    // How much later than the line the last packet arrived (seconds, 0 or more): the
    // backlog the link and the app hold behind the device.
    double lag() const { return m_lag; }

private:
    struct Point {
        qint64 index = 0;
        double arrival = 0.0;
    };

    // Whether a packet is delay, not a point of the fit; restarts the fit after a pause.
    bool isDelay(qint64 lastIndex, double arrival);
    void takePoint(qint64 lastIndex, double arrival);
    void refit();
    void dropOldPoints(qint64 newest);
    // The line is trusted to tell delay from rate.
    bool lineEstablished() const;
    // How much later than the line a packet may arrive and still be a point of the fit.
    double lateTolerance(qint64 index) const;
    // A run of late packets that may be a pause begins with this one.
    void beginLateRun(qint64 index, double arrival, double lateness);
    void restartFit();

    double m_nominalPeriod;
    double m_priorPeriod; // the period assumed before the fit has a span of its own
    qint64 m_stretchSamples;
    qint64 m_windowSamples;
    qint64 m_pauseSamples;
    qint64 m_settleSamples;

    std::deque<Point> m_points; // earliest arrival per stretch, oldest first
    std::vector<Point> m_hull;     // scratch of refit
    std::vector<double> m_delays;  // scratch of refit
    bool m_havePacket = false;
    double m_offset = 0.0;
    double m_period;
    double m_spanSeconds = 0.0;
    double m_spread = 0.0;      // median delay of the points above the line
    double m_scatter = 0.0;     // median delay of the points above the hull
    int m_fitsSinceScatter = 0; // since the scatter was last measured
    // First index of the current run of late packets that may be a pause (it began with a
    // step in lateness), its arrival and how late it was.
    qint64 m_lateSince = -1;
    double m_lateSinceArrival = 0.0;
    double m_lateBy = 0.0;
    double m_lastLateness = 0.0; // of the last packet, against the line then
    int m_restarts = 0;
    qint64 m_onLineIndex = 0; // last index whose packet was a point of the fit
    double m_lag = 0.0;

    bool m_haveStamp = false;
    qint64 m_lastIndex = 0;
    double m_lastStamp = 0.0;
    double m_stepPeriod; // period at which stamps go on from the last one
};
