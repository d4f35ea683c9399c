#include "lsl/pushthreads.h"

#include <QDebug>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    int live = 0;
};

// Never destroyed: push threads may still count themselves out while the process's statics go.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

// How long the end of the process waits for push threads still closing their outlets.
constexpr std::chrono::milliseconds exitBound{2000};

} // namespace

void PushThreads::started()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.live;
}

void PushThreads::ended()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (--r.live == 0)
        r.changed.notify_all();
}

int PushThreads::live()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live;
}

bool PushThreads::waitForAll(std::chrono::milliseconds bound)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(lock, bound, [&r] { return r.live == 0; });
}

int finishPushThreads(int exitCode)
{
    if (PushThreads::waitForAll(exitBound))
        return exitCode;
    qWarning().noquote() << QStringLiteral("%1 LSL push thread(s) still inside liblsl at exit; "
                                           "leaving without waiting for them")
                                .arg(PushThreads::live());
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
