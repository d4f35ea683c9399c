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
// sliding window, each point the earliest arrival of a short stretch of samples. The slope is
// the device's real sample period; it follows a rate that changes slowly as the window slides.
//
// Stamps follow the estimate smoothly: each packet's samples continue from the last stamp at a
// period that closes the distance to the line within about correctionTime, never faster than
// maxSlew, so corrections never show as a step and stamps never go backwards. A device that
// paused (its packets all arrive much later than the line for a while) and a run whose stamps
// fell far behind the line start again on the line; a new run gets a new time base.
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
    // enough to follow a rate that drifts with temperature.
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
    // Every packet over this much device time and this much arrival time later than the line
    // by more than pauseLateness, all about equally late (within pauseSteadiness plus
    // pauseDrift of the time since the first: link jitter and a rate the line has not caught
    // yet): the device paused (or its clock jumped); the fit starts again.
    static constexpr Seconds pauseWindow{2.0};
    static constexpr Seconds pauseLateness{0.25};
    static constexpr Seconds pauseSteadiness{0.05};
    static constexpr double pauseDrift = 0.01;
    // Stamps further than this from the line start again on it (forward only).
    static constexpr Seconds jumpDistance{0.5};
    // Device time the fit must span before its rate counts as measured.
    static constexpr Seconds settleSpan{10.0};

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

private:
    struct Point {
        qint64 index = 0;
        double arrival = 0.0;
    };

    void refit();
    // A run of late packets that may be a pause begins with this one.
    void beginLateRun(qint64 index, double arrival, double lateness);
    void restartFit();

    double m_nominalPeriod;
    double m_priorPeriod; // the period assumed before the fit has a span of its own
    qint64 m_stretchSamples;
    qint64 m_windowSamples;
    qint64 m_pauseSamples;

    std::deque<Point> m_points; // earliest arrival per stretch, oldest first
    std::vector<Point> m_hull;     // scratch of refit
    std::vector<double> m_delays;  // scratch of refit
    bool m_havePacket = false;
    double m_offset = 0.0;
    double m_period;
    double m_spanSeconds = 0.0;
    // First index of the current run of packets that were all later than pauseLateness, its
    // arrival and how late it was.
    qint64 m_lateSince = -1;
    double m_lateSinceArrival = 0.0;
    double m_lateBy = 0.0;
    int m_restarts = 0;

    bool m_haveStamp = false;
    qint64 m_lastIndex = 0;
    double m_lastStamp = 0.0;
    double m_stepPeriod; // period at which stamps go on from the last one
};
