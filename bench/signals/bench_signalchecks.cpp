// CPU cost of the per-channel signal checks: 32 devices of 64 channels at 1 kHz, fed in
// packets of 10 samples as the decoder hands them over, for a stretch of simulated seconds.
// Modes, measured in turn within each run on the same samples:
//   floor    one pass that only reads every value (what touching the samples costs)
//   trace    the monitor's trace buffer (a cost the hub already pays for every device)
//   checks   SignalChecker: level, range, limits and the mains estimate (30 Goertzel bins)
//   stats    DeviceStats::onBlock: trace and checks together, under the device's lock
// Prints, per mode, the CPU a device costs in % of one core (median and range over the runs)
// and the checks' ratio to the floor and to the trace. Checks nothing.
//   taskset -c 1 bench_signalchecks [--runs 3] [--seconds 10] [--devices 32]
#include "devices/devicestats.h"
#include "devices/signalchecker.h"
#include "devices/tracebuffer.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int channels = 64;
constexpr int rate = 1000;
constexpr int perPacket = 10;

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// One second of EEG-like signal with some hum on a DC offset, played in a loop.
std::vector<float> oneSecond()
{
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 5.0);
    std::vector<float> values(std::size_t(rate) * channels);
    for (int s = 0; s < rate; ++s) {
        const double t = double(s) / rate;
        for (int c = 0; c < channels; ++c)
            values[std::size_t(s * channels + c)] =
                float(2000.0 * c + (20 + c) * std::sin(2 * M_PI * 10 * t + c)
                      + (c % 8) * std::sin(2 * M_PI * 50 * t) + noise(random));
    }
    return values;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 3;
    int seconds = 10;
    int devices = 32;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--runs"))
            runs = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--seconds"))
            seconds = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--devices"))
            devices = args.at(i + 1).toInt();
    }
    const std::vector<float> signal = oneSecond();
    const ConverterRange range = converterRange(24, 0.02);

    std::vector<SignalChecker> checkers(static_cast<std::size_t>(devices));
    std::vector<TraceBuffer> traces(static_cast<std::size_t>(devices));
    std::vector<std::unique_ptr<DeviceStats>> stats;
    for (int d = 0; d < devices; ++d) {
        checkers[std::size_t(d)].configure(channels, rate, range, {});
        traces[std::size_t(d)].configure(channels, rate, {}, QStringLiteral("uV"), 167772.0);
        stats.push_back(std::make_unique<DeviceStats>(quint64(d + 1), QStringLiteral("app"),
                                                      QStringLiteral("M"), QStringLiteral("S")));
        stats.back()->describe(channels, rate, {}, QStringLiteral("uV"), range);
        stats.back()->beginRun(0);
    }
    SampleBlock block;
    volatile double sink = 0.0;
    // Feeds every device `seconds` of packets through `take`; CPU seconds spent.
    const auto feed = [&](const std::function<void(int, const float*)>& take) {
        const double before = cpuSeconds();
        for (int p = 0; p < seconds * rate / perPacket; ++p) {
            const float* packet = signal.data()
                                  + std::size_t((p * perPacket) % rate) * std::size_t(channels);
            for (int d = 0; d < devices; ++d)
                take(d, packet);
        }
        return cpuSeconds() - before;
    };
    const std::map<std::string, std::function<void(int, const float*)>> modes = {
        {"1 floor",
         [&](int, const float* packet) {
             double sum = 0.0;
             for (int i = 0; i < perPacket * channels; ++i)
                 sum += packet[i];
             sink = sink + sum;
         }},
        {"2 trace",
         [&](int d, const float* packet) { traces[std::size_t(d)].append(packet, perPacket, channels); }},
        {"3 checks",
         [&](int d, const float* packet) {
             checkers[std::size_t(d)].append(packet, perPacket, channels);
         }},
        {"4 stats",
         [&](int d, const float* packet) {
             block.reset(channels);
             for (int k = 0; k < perPacket; ++k) {
                 float* values = block.addSample(k, 0.0);
                 std::copy(packet + k * channels, packet + (k + 1) * channels, values);
             }
             stats[std::size_t(d)]->onBlock(block);
         }},
    };
    std::map<std::string, std::vector<double>> percent; // of a core, per device
    for (int run = 0; run < runs; ++run) {
        for (const auto& [name, take] : modes) {
            const double spent = feed(take);
            percent[name].push_back(100.0 * spent / (double(seconds) * devices));
            std::printf("  run %d %-9s %7.3f %% of a core per device\n", run + 1,
                        name.c_str() + 2, percent[name].back());
            std::fflush(stdout);
        }
    }
    std::printf("%d devices x %d channels x %d Hz, %d simulated s per mode, %d runs\n", devices,
                channels, rate, seconds, runs);
    for (const auto& [name, values] : percent)
        std::printf("%-7s %7.3f %% of a core per device (range %.3f .. %.3f)\n",
                    name.c_str() + 2, median(values),
                    *std::min_element(values.begin(), values.end()),
                    *std::max_element(values.begin(), values.end()));
    std::vector<double> overFloor;
    std::vector<double> overTrace;
    for (int run = 0; run < runs; ++run) {
        overFloor.push_back(percent["3 checks"][std::size_t(run)] / percent["1 floor"][std::size_t(run)]);
        overTrace.push_back(percent["3 checks"][std::size_t(run)] / percent["2 trace"][std::size_t(run)]);
    }
    std::printf("checks / floor %.1fx (range %.1f .. %.1f); checks / trace %.2fx (range %.2f .. "
                "%.2f); goal: checks at most 0.5 %% of a core per device\n",
                median(overFloor), *std::min_element(overFloor.begin(), overFloor.end()),
                *std::max_element(overFloor.begin(), overFloor.end()), median(overTrace),
                *std::min_element(overTrace.begin(), overTrace.end()),
                *std::max_element(overTrace.begin(), overTrace.end()));
    return sink == 12345.0 ? 1 : 0;
}
