#include "lsl/pushthreads.h"

#include <QCoreApplication>
#include <QDebug>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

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

void countIn()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.live;
}

void countOut()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (--r.live == 0)
        r.changed.notify_all();
}

} // namespace

bool PushThreads::start(const QString& name, std::function<void()> body,
                        QThread::Priority priority)
{
    QThread* thread = QThread::create(std::move(body));
    thread->setObjectName(name);
    // The thread object is deleted by the application's thread once finished: that thread's
    // deferred deletions still run at the end of main, after the relay thread (which starts
    // bridges) has gone. The thread counts itself out only after its deletion is posted, so
    // the end of main can wait for both.
    if (QCoreApplication* app = QCoreApplication::instance())
        thread->moveToThread(app->thread());
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(
        thread, &QThread::finished, thread, [] { countOut(); }, Qt::DirectConnection);
    countIn();
    thread->start(priority);
    if (!thread->isRunning() && !thread->isFinished()) {
        countOut();
        delete thread;
        return false;
    }
    return true;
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

int PushThreads::finish(int exitCode)
{
    if (!waitForAll(exitBound)) {
        qWarning().noquote() << QStringLiteral("%1 LSL push thread(s) still inside liblsl at exit; "
                                               "leaving without waiting for them")
                                    .arg(live());
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }
    // Once ended, their thread objects wait for deletion here: posted as calls, then as
    // deferred deletes.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return exitCode;
}
