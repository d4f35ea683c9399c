// The floor of the device-path benchmarks: a bare liblsl outlet of a device's shape (float32,
// N channels at a nominal rate) pushing one chunk of samples per packet at the packet rate,
// each sample with its own stamp and pushthrough, as the hub's push thread does: what any
// program that publishes such a device through liblsl spends at the least. Channel 1 carries
// the packet index and channel 2 the sample index, as native_loadgen's packets do, so the same
// reader matches every sample to its push time.
//
// Driven over stdin/stdout like native_loadgen: prints "ready <stream name>", waits for "go",
// pushes, writes "0 <packet> <push time>" lines to --sendlog, prints "done <packets>", waits
// for a line and closes.
//   device_floor --channels 64 --rate 1000 --spp 10 --pps 100 --seconds 3 --sendlog FILE
#include "lsl/lslapi.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

timespec plusNs(timespec t, long long ns)
{
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec += long(ns % 1000000000);
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    int channels = 64, rate = 1000, spp = 10;
    double pps = 100, seconds = 3;
    std::string sendlog = "sendlog.txt";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--channels")
            channels = std::atoi(argv[i + 1]);
        else if (key == "--rate")
            rate = std::atoi(argv[i + 1]);
        else if (key == "--spp")
            spp = std::atoi(argv[i + 1]);
        else if (key == "--pps")
            pps = std::atof(argv[i + 1]);
        else if (key == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (key == "--sendlog")
            sendlog = argv[i + 1];
    }
    const LslApi& lsl = lslApi();
    if (!lsl.available || channels < 2) {
        std::fprintf(stderr, "device_floor needs liblsl and at least 2 channels\n");
        return 2;
    }
    const QByteArray name = "floor-" + QByteArray::number(getpid()) + "-" + QByteArray::number(channels);
    LslStreamInfo info = lsl.createStreamInfo(name.constData(), "EEG", channels, rate,
                                              LslFormat::Float32, name.constData());
    LslOutlet outlet = lsl.openOutlet(info, 0, 360);
    std::printf("ready %s\n", name.constData());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    std::vector<float> chunk(std::size_t(channels) * std::size_t(spp));
    for (int k = 0; k < spp; ++k) {
        for (int c = 2; c < channels; ++c)
            chunk[std::size_t(k * channels + c)] = float(c * 1000 + k);
        chunk[std::size_t(k * channels + 1)] = float(k);
    }
    std::vector<double> stamps(static_cast<std::size_t>(spp));
    const long long packets = (long long)(pps * seconds);
    const long long gapNs = (long long)(1e9 / pps);
    std::vector<double> sent;
    sent.reserve(std::size_t(packets));
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long long index = 0; index < packets; ++index) {
        const timespec due = plusNs(start, index * gapNs);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        for (int k = 0; k < spp; ++k)
            chunk[std::size_t(k * channels)] = float(index);
        const double now = lsl.clock();
        for (int k = 0; k < spp; ++k)
            stamps[std::size_t(k)] = now + double(k) / rate;
        sent.push_back(now);
        lsl.pushFloatChunk(outlet, chunk.data(), channels, spp, stamps.data(), 1);
    }
    if (FILE* log = std::fopen(sendlog.c_str(), "w")) {
        for (std::size_t i = 0; i < sent.size(); ++i)
            std::fprintf(log, "0 %zu %.9f\n", i, sent[i]);
        std::fclose(log);
    }
    std::printf("done %lld\n", packets);
    std::fflush(stdout);
    std::getline(std::cin, line);
    lsl.destroyOutlet(outlet);
    lsl.destroyStreamInfo(info);
    return 0;
}
