#pragma once

#include <QString>
#include <QThread>

#include <chrono>
#include <functional>

// The life of every push thread in the process (the LSL bridges' and the events outlets'):
// their start, their count from creation to the last step of their run, and the bounded wait
// for them at the end of the process. A stopped bridge lets its thread go without waiting for
// it, so a thread may still be closing its outlets, or be held inside liblsl, when the process
// ends. Any thread.
namespace PushThreads {

// Runs `body` on a new thread named `name`. The thread object is deleted by the application's
// thread once finished, and the thread is counted until that deletion is posted. False, with
// nothing counted, when no thread could be started.
bool start(const QString& name, std::function<void()> body,
           QThread::Priority priority = QThread::InheritPriority);
int live();
// Blocks until no push thread is left or `bound` has passed; true when none is left.
bool waitForAll(std::chrono::milliseconds bound);
// The process's last step before the application object goes, in the application's thread:
// gives push threads that are still closing their outlets a bounded time to finish, delivers
// what they posted (their thread objects' deletion among it), then returns exitCode. If one is
// still inside liblsl after that time, the process ends at once with exitCode, without running
// the library's teardown under that thread.
int finish(int exitCode);

} // namespace PushThreads
