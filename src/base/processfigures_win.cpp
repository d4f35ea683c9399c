#include "base/processfigures.h"

#include <windows.h>
#include <psapi.h>

namespace {

double seconds(const FILETIME& time)
{
    const unsigned long long ticks =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return double(ticks) / 1e7; // 100 ns ticks
}

} // namespace

ProcessFigures currentProcessFigures()
{
    ProcessFigures figures;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        figures.cpuSeconds = seconds(kernel) + seconds(user);
    // The working set: the pages of the process that are in memory now.
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        figures.residentBytes = qint64(memory.WorkingSetSize);
    return figures;
}
