// Simulated devices against the time base alone (no hub): each device takes sample n at a
// known time on its own clock (which may drift), its app sends a packet when its last sample is
// taken (or later, when the app falls behind), and the link delivers it after a delay. Prints,
// per case, |stamp - acquisition| from 5 s and from 30 s on, the time to settle, the largest
// deviation of a step between consecutive stamps from the device's real period, the largest
// lag the time base reported, and the cost of a packet (addPacket and its stamps) against
// stamping at the nominal rate (best of 5 passes over the case's packets).
//
//   sim_timebase [seconds]    (default 120; a case with a length of its own keeps it)
#include "devices/timebase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double rate = 250.0;
constexpr int perPacket = 10;
constexpr double start = 1000.0;
constexpr double pi = 3.14159265358979323846;

struct Case {
    std::string name;
    double clockError = 0.0; // fraction: device rate = nominal * (1 + clockError)
    double interval = 0.0;   // connection interval of the link, seconds; 0 = plain link
    double firstHeld = 0.0;  // extra delay of the first packet, seconds
    double jitter = 0.0;     // extra delay of every packet, uniform up to this, seconds
    // The app falls behind: from slowAt (seconds into the run) it sends at slowPace of the
    // device's pace for slowFor seconds, then hands its backlog over at catchUp times the pace
    // until it is on time again.
    double slowAt = 0.0;
    double slowFor = 0.0;
    double slowPace = 1.0;
    double catchUp = 1.5;
    // The clock changes its rate by driftPpm, evenly over driftFor seconds from driftAt on
    // (warming up)...
    double driftAt = 0.0;
    double driftFor = 0.0;
    double driftPpm = 0.0;
    // ...or wanders by +-wanderPpm over a period of wanderPeriod seconds.
    double wanderPpm = 0.0;
    double wanderPeriod = 600.0;
    double seconds = 0.0; // 0: the command line's length
};

// The device's clock error at device time t (seconds into the run).
double clockErrorAt(const Case& c, double t)
{
    double error = c.clockError;
    if (c.driftFor > 0.0)
        error += c.driftPpm * 1e-6 * std::clamp((t - c.driftAt) / c.driftFor, 0.0, 1.0);
    if (c.wanderPpm != 0.0)
        error += c.wanderPpm * 1e-6 * std::sin(2.0 * pi * t / c.wanderPeriod);
    return error;
}

struct Delivery {
    qint64 lastIndex;
    double arrival;
};

struct Run {
    std::vector<double> acquired; // acquisition time of every sample
    std::vector<Delivery> deliveries;
};

Run simulate(const Case& c, double seconds)
{
    std::mt19937 random(7);
    std::exponential_distribution<double> stackDelay(1.0 / 0.0002);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    const double phase = 0.0123;
    const long packets = long(seconds * rate / perPacket);
    Run run;
    run.acquired.reserve(std::size_t(packets) * perPacket);
    run.acquired.push_back(start);
    while (run.acquired.size() < std::size_t(packets) * perPacket) {
        const double t = run.acquired.back() - start;
        run.acquired.push_back(run.acquired.back() + 1.0 / (rate * (1.0 + clockErrorAt(c, t))));
    }
    double sent = 0.0; // when the app sent the previous packet
    for (long k = 0; k < packets; ++k) {
        const qint64 lastIndex = qint64(k) * perPacket + perPacket - 1;
        const double due = run.acquired[std::size_t(lastIndex)];
        double leaves = due;
        if (c.slowFor > 0.0 && k > 0) {
            // The app's own pace: a packet leaves no sooner than one packet period (of the
            // device) at the app's pace after the one before.
            const double packetPeriod = due - run.acquired[std::size_t(lastIndex) - perPacket];
            const bool slow = sent >= start + c.slowAt && sent < start + c.slowAt + c.slowFor;
            leaves = std::max(due, sent + packetPeriod / (slow ? c.slowPace : c.catchUp));
        }
        sent = leaves;
        double arrival = leaves;
        if (c.interval > 0.0)
            arrival = phase + std::ceil((arrival - phase) / c.interval) * c.interval;
        arrival += 0.0003 + stackDelay(random) + c.jitter * jitter(random);
        if (k == 0)
            arrival += c.firstHeld;
        run.deliveries.push_back({lastIndex, arrival});
    }
    return run;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1))];
}

struct Figures {
    std::vector<double> from5;  // |error| from 5 s on
    std::vector<double> from30; // |error| from 30 s on
    double settle = 0.0;        // last device time with |error| above 2 ms
    double maxStep = 0.0;       // from 5 s on
    double rateErrorPpm = 0.0;  // at the end
    double largestLag = 0.0;
    int restarts = 0;
};

Figures measure(const Run& run)
{
    TimeBase base(rate);
    Figures f;
    double lastStamp = 0.0;
    for (const Delivery& d : run.deliveries) {
        base.addPacket(d.lastIndex, d.arrival);
        f.largestLag = std::max(f.largestLag, base.lag());
        for (qint64 n = d.lastIndex - perPacket + 1; n <= d.lastIndex; ++n) {
            const double stamp = base.stamp(n);
            const double acquired = run.acquired[std::size_t(n)];
            const double error = stamp - acquired;
            const double t = acquired - start;
            if (std::fabs(error) > 0.002)
                f.settle = t;
            if (t >= 5.0) {
                const double period = acquired - run.acquired[std::size_t(n) - 1];
                f.from5.push_back(std::fabs(error));
                f.maxStep = std::max(f.maxStep, std::fabs(stamp - lastStamp - period));
            }
            if (t >= 30.0)
                f.from30.push_back(std::fabs(error));
            lastStamp = stamp;
        }
    }
    const std::size_t last = run.acquired.size() - 1;
    f.rateErrorPpm =
        (base.measuredRate() * (run.acquired[last] - run.acquired[last - 1]) - 1.0) * 1e6;
    f.restarts = base.restarts();
    return f;
}

// Nanoseconds a packet costs, best of 5 passes: its arrival taken and its samples stamped by
// the time base, or (nominal) at the nominal rate from the first arrival.
double costPerPacket(const Run& run, bool nominal)
{
    using Clock = std::chrono::steady_clock;
    double best = 1e18;
    volatile double sink = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
        TimeBase base(rate);
        const double anchor = run.deliveries.front().arrival - double(perPacket - 1) / rate;
        double sum = 0.0;
        const auto begin = Clock::now();
        for (const Delivery& d : run.deliveries) {
            if (!nominal)
                base.addPacket(d.lastIndex, d.arrival);
            for (qint64 n = d.lastIndex - perPacket + 1; n <= d.lastIndex; ++n)
                sum += nominal ? anchor + double(n) / rate : base.stamp(n);
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
        best = std::min(best, ns / double(run.deliveries.size()));
        sink = sink + sum;
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    auto plain = [](const char* name, double error, double interval, double held) {
        Case c;
        c.name = name;
        c.clockError = error;
        c.interval = interval;
        c.firstHeld = held;
        return c;
    };
    // An app that falls behind: -300 ppm clock, 90 s, slow from 10 s on (on a link with
    // 10 ms of jitter from 30 s on: 10 s of it pin the rate to no better than about 70 ppm).
    auto behind = [](const char* name, double pace, double slowFor, double jitter = 0.0) {
        Case c;
        c.name = name;
        c.clockError = -3e-4;
        c.slowAt = jitter > 0.0 ? 30.0 : 10.0;
        c.slowFor = slowFor;
        c.slowPace = pace;
        c.jitter = jitter;
        c.seconds = 90.0;
        return c;
    };
    auto warming = [](const char* name, double ppm) {
        Case c;
        c.name = name;
        c.clockError = -3e-4;
        c.driftAt = 10.0;
        c.driftFor = 60.0;
        c.driftPpm = ppm;
        c.seconds = 90.0;
        return c;
    };
    Case wandering;
    wandering.name = "-300 +-50 ppm over 10 min";
    wandering.clockError = -3e-4;
    wandering.wanderPpm = 50.0;
    wandering.seconds = 600.0;
    const std::vector<Case> cases = {
        plain("exact, plain", 0.0, 0.0, 0.0),
        plain("+1000 ppm, plain", 1e-3, 0.0, 0.0),
        plain("-1000 ppm, plain", -1e-3, 0.0, 0.0),
        plain("+1 %, plain", 1e-2, 0.0, 0.0),
        plain("-1 %, plain", -1e-2, 0.0, 0.0),
        plain("exact, 7.5 ms", 0.0, 0.0075, 0.0),
        plain("+1000 ppm, 45 ms, held 80 ms", 1e-3, 0.045, 0.08),
        plain("-400 ppm, 45 ms, held 80 ms", -4e-4, 0.045, 0.08),
        plain("+1 %, 50 ms, held 80 ms", 1e-2, 0.05, 0.08),
        plain("-1 %, 30 ms", -1e-2, 0.03, 0.0),
        behind("0.95 for 10 s, then 1.5x", 0.95, 10.0),
        behind("0.98 for 60 s, then 1.5x", 0.98, 60.0),
        behind("0.93 for 35 s, then 1.5x", 0.93, 35.0),
        behind("0.90 for 20 s, then 1.5x", 0.90, 20.0),
        behind("0.93 for 35 s, 10 ms jitter", 0.93, 35.0, 0.010),
        warming("-300 ppm, +1000 ppm in 1 min", 1000.0),
        warming("-300 ppm, -1000 ppm in 1 min", -1000.0),
        wandering,
    };
    std::printf("%-30s %4s %7s %7s %7s %7s %7s %8s %8s %7s %3s %7s %7s\n", "case", "s",
                "p50 ms", "p99 ms", "max ms", "p99@30", "settle", "step ms", "rate ppm",
                "lag s", "rst", "ns/pkt", "nominal");
    double allNs = 0.0;
    double allNominalNs = 0.0;
    for (const Case& c : cases) {
        const Run run = simulate(c, c.seconds > 0.0 ? c.seconds : seconds);
        const Figures f = measure(run);
        const double ns = costPerPacket(run, false);
        const double nominalNs = costPerPacket(run, true);
        allNs += ns;
        allNominalNs += nominalNs;
        std::printf("%-30s %4.0f %7.3f %7.3f %7.3f %7.3f %7.1f %8.4f %8.1f %7.3f %3d %7.0f "
                    "%7.0f\n",
                    c.name.c_str(), c.seconds > 0.0 ? c.seconds : seconds,
                    1e3 * percentile(f.from5, 0.5), 1e3 * percentile(f.from5, 0.99),
                    1e3 * percentile(f.from5, 1.0), 1e3 * percentile(f.from30, 0.99), f.settle,
                    1e3 * f.maxStep, f.rateErrorPpm, f.largestLag, f.restarts, ns, nominalNs);
    }
    std::printf("cost of a packet (10 samples), mean over the cases: %.0f ns; nominal stamps "
                "%.0f ns\n",
                allNs / double(cases.size()), allNominalNs / double(cases.size()));
}
