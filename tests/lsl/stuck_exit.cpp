// A bridge whose push thread is held inside liblsl for good (a fake library that never returns
// from a chunk push): the bridge is stopped and destroyed without waiting, and the process still
// ends with its own exit code once the bounded wait at exit is over. Run by test_stuck_exit.py.
#include "fakelsl.h"
#include "lsl/lslbridge.h"
#include "lsl/pushthreads.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    FakeLsl::State& fake = FakeLsl::state();
    fake.channels = 2;
    fake.closeGate();
    auto* bridge = new LslBridge(FakeLsl::gated());
    int opened = 0;
    QObject::connect(bridge, &LslBridge::streamOpened, &app, [&opened] { ++opened; });
    DeviceInfo info;
    info.appId = QStringLiteral("RQ_E");
    info.serial = QStringLiteral("stuck-%1").arg(QCoreApplication::applicationPid());
    info.dataType = 2;
    info.eegChannelCount = 2;
    info.eegSampleRate = 250;
    bridge->start(info);
    while (opened < 2)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    SampleBlock block;
    block.reset(2);
    block.addSample(0.0, 1.0);
    bridge->takeBlock(block);
    while (fake.heldAtGate() == 0)
        QThread::msleep(1);

    bridge->close();
    delete bridge;
    std::printf("bridge stopped and destroyed, %d push thread(s) left\n", PushThreads::live());
    std::fflush(stdout);
    return PushThreads::finish(7);
}
