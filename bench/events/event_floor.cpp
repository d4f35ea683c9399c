// The floor of the events benchmark: a bare liblsl outlet of the events stream's shape (two
// string channels) pushing N samples as fast as liblsl takes them, one push per sample with
// pushthrough, as the hub's events thread does. bench/events/run_bench.py drives it over
// stdin/stdout: it prints "open <name>", waits for a line, pushes "go" and then N samples,
// prints "done <seconds> 0" and waits for a line before it closes the outlet.
#include "lsl/eventoutlet.h"
#include "lsl/lslapi.h"
#include "lsl/lslstreams.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    const LslApi& lsl = lslApi();
    if (!lsl.available || argc < 2) {
        std::fprintf(stderr, "usage: bench_event_floor COUNT (needs liblsl)\n");
        return 2;
    }
    const long count = std::atol(argv[1]);
    QString error;
    const StreamDescription description = eventStreamDescription(QStringLiteral("FLOOR"));
    LslStreamInfo info = createStreamInfo(lsl, description, &error);
    StreamOutlet outlet(lsl);
    outlet.open(info);
    std::printf("open %s\n", description.name.toUtf8().constData());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    auto push = [&](const std::string& value) {
        const char* data[2] = {value.c_str(), "floor"};
        const uint32_t lengths[2] = {uint32_t(value.size()), 5};
        lsl.pushSampleBuftp(outlet.handle, data, lengths, lsl.clock(), 1);
    };
    push("go");
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
        push("e " + std::to_string(i));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("done %.9f 0\n", seconds);
    std::fflush(stdout);
    std::getline(std::cin, line);
    outlet.close();
    lsl.destroyStreamInfo(info);
    return 0;
}
