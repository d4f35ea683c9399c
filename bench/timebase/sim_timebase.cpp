// Simulated devices against the time base alone (no hub): each device takes sample n at a
// known time, sends a packet when its last sample is taken, and the link delivers it after a
// delay. Prints, per case, |stamp - acquisition| over the settled part, the time to settle and
// the largest deviation of a step between consecutive stamps from the device's real period.
//
//   sim_timebase [seconds]    (default 120)
#include "devices/timebase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    double clockError;   // fraction: device rate = nominal * (1 + clockError)
    double interval;     // connection interval of the link, seconds; 0 = plain link
    double firstHeld;    // extra delay of the first packet, seconds
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    const double rate = 250.0;
    const int perPacket = 10;
    const double settledFrom = 30.0;
    const std::vector<Case> cases = {
        {"exact, plain", 0.0, 0.0, 0.0},
        {"+1000 ppm, plain", 1e-3, 0.0, 0.0},
        {"-1000 ppm, plain", -1e-3, 0.0, 0.0},
        {"+1 %, plain", 1e-2, 0.0, 0.0},
        {"-1 %, plain", -1e-2, 0.0, 0.0},
        {"exact, 7.5 ms", 0.0, 0.0075, 0.0},
        {"+1000 ppm, 45 ms, held 80 ms", 1e-3, 0.045, 0.08},
        {"-400 ppm, 45 ms, held 80 ms", -4e-4, 0.045, 0.08},
        {"+1 %, 50 ms, held 80 ms", 1e-2, 0.05, 0.08},
        {"-1 %, 30 ms", -1e-2, 0.03, 0.0},
    };
    std::printf("%-30s %9s %9s %9s %9s %10s %12s\n", "case", "p50 ms", "p99 ms", "max ms",
                "settle s", "step ms", "rate err ppm");
    for (const Case& c : cases) {
        std::mt19937 random(7);
        std::exponential_distribution<double> stackDelay(1.0 / 0.0002);
        const double period = 1.0 / (rate * (1.0 + c.clockError));
        const double start = 1000.0;
        const double phase = 0.0123;
        TimeBase base(rate);
        std::vector<double> settledErrors;
        double settle = 0.0;
        double maxStep = 0.0;
        double lastStamp = 0.0;
        bool haveLast = false;
        const long packets = long(seconds * rate / perPacket);
        for (long k = 0; k < packets; ++k) {
            const qint64 lastIndex = qint64(k) * perPacket + perPacket - 1;
            const double sent = start + double(lastIndex) * period;
            double arrival = sent;
            if (c.interval > 0.0)
                arrival = phase + std::ceil((sent - phase) / c.interval) * c.interval;
            arrival += 0.0003 + stackDelay(random);
            if (k == 0)
                arrival += c.firstHeld;
            base.addPacket(lastIndex, arrival);
            for (int i = 0; i < perPacket; ++i) {
                const qint64 n = qint64(k) * perPacket + i;
                const double stamp = base.stamp(n);
                const double acquired = start + double(n) * period;
                const double error = stamp - acquired;
                const double t = double(n) * period;
                if (std::fabs(error) > 0.002)
                    settle = t;
                if (t >= settledFrom) {
                    settledErrors.push_back(std::fabs(error));
                    if (haveLast)
                        maxStep = std::max(maxStep, std::fabs(stamp - lastStamp - period));
                }
                lastStamp = stamp;
                haveLast = true;
            }
        }
        std::printf("%-30s %9.3f %9.3f %9.3f %9.1f %10.4f %12.1f\n", c.name.c_str(),
                    1e3 * percentile(settledErrors, 0.5), 1e3 * percentile(settledErrors, 0.99),
                    1e3 * percentile(settledErrors, 1.0), settle, 1e3 * maxStep,
                    (base.measuredRate() / (rate * (1.0 + c.clockError)) - 1.0) * 1e6);
    }
}
