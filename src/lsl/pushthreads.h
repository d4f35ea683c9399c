#pragma once

#include <chrono>

// The push threads of every LSL bridge in the process, counted from their creation to the last
// step of their run. A stopped bridge lets its thread go without waiting for it, so a thread may
// still be closing its outlets, or be held inside liblsl, when the process ends. Any thread.
namespace PushThreads {

void started();
void ended();
int live();
// Blocks until no push thread is left or `bound` has passed; true when none is left.
bool waitForAll(std::chrono::milliseconds bound);

} // namespace PushThreads

// The process's last step: gives push threads that are still closing their outlets a bounded
// time to finish, then returns exitCode. If one is still inside liblsl after that, the process
// ends at once with exitCode, without running the library's teardown under that thread.
int finishPushThreads(int exitCode);
