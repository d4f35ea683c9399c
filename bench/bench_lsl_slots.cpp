// Cost of one EEG sample handed to a running LSL bridge, in blocks of one sample and in blocks
// of ten (one decoded packet, as the data controllers hand them over). The bridge streams with
// no consumer, so its push thread drains and drops the records concurrently, as it does for an
// unobserved device.
//
// Run with LSLAPICFG naming a loopback-only liblsl configuration (tests/lsl_api.cfg):
//   LSLAPICFG=tests/lsl_api.cfg <build>/bin/bench_lsl_slots [calls per round]
#include "lsl/lslapi.h"
#include "lsl/lslbridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

std::atomic<int> g_overflows{0};

// Keeps the bridge's log lines out of the figures; counts buffer overflows.
void quietHandler(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.endsWith(QLatin1String("buffer overflow!")))
        ++g_overflows;
}

struct Figures {
    double best = 0.0;
    double median = 0.0;
};

// Times `rounds` batches of `calls` samples (ns per sample); between batches (untimed) the push
// thread empties the buffer, so no batch runs into the 32,000-record bound.
template <typename Call>
Figures measure(LslBridge& bridge, int calls, int rounds, int perCallSamples, Call call)
{
    std::vector<double> perCall;
    for (int round = 0; round < rounds; ++round) {
        while (!bridge.buffersEmpty())
            QThread::usleep(100);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < calls; i += perCallSamples)
            call(4.0 * (i + 1));
        perCall.push_back(double(timer.nsecsElapsed()) / calls);
    }
    std::sort(perCall.begin(), perCall.end());
    return {perCall.front(), perCall[perCall.size() / 2]};
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("LSLAPICFG")) {
        std::fprintf(stderr, "set LSLAPICFG to a loopback-only liblsl configuration\n");
        return 2;
    }
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const int rounds = 15;
    qInstallMessageHandler(quietHandler);
    const LslApi& lsl = lslApi();
    std::printf("liblsl: %s\n", qPrintable(lslStatusText(lsl)));
    std::printf("%d rounds of %d samples; ns per sample, best / median\n", rounds, calls);

    for (const int channels : {8, 64}) {
        LslBridge bridge;
        DeviceInfo info;
        info.appId = QStringLiteral("b");
        info.model = QStringLiteral("bench");
        info.serial = QStringLiteral("bench-slots-%1-%2").arg(channels).arg(app.applicationPid());
        info.dataType = 2;
        info.eegChannelCount = channels;
        info.eegSampleRate = 1000;
        if (!bridge.start(info)) {
            std::fprintf(stderr, "the bridge did not start\n");
            return 1;
        }
        SampleBlock single;
        SampleBlock packet;
        single.reset(channels);
        packet.reset(channels);
        // Let the push thread open its outlets first.
        QThread::msleep(300);

        const Figures one = measure(bridge, calls, rounds, 1, [&](double time) {
            single.reset(channels);
            std::fill_n(single.addSample(time, time / 1000.0), channels, 12.5f);
            bridge.takeBlock(single);
        });
        const Figures ten = measure(bridge, calls, rounds, 10, [&](double time) {
            packet.reset(channels);
            for (int k = 0; k < 10; ++k)
                std::fill_n(packet.addSample(time + 4.0 * k, (time + 4.0 * k) / 1000.0),
                            channels, 12.5f);
            bridge.takeBlock(packet);
        });
        std::printf("%2d channels: 1-sample blocks %6.1f / %6.1f   10-sample blocks %6.1f / "
                    "%6.1f\n",
                    channels, one.best, one.median, ten.best, ten.median);
        bridge.close();
    }
    std::printf("buffer overflows: %d\n", g_overflows.load());
    return 0;
}
