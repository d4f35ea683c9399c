/* Preloaded into the Wine processes of the tests (scripts/wine-run): Wine's performance counter
 * (QueryPerformanceCounter, so std::chrono::steady_clock and liblsl's clock in a Windows
 * program) reads CLOCK_MONOTONIC_RAW, while a Linux program's steady clock is CLOCK_MONOTONIC;
 * the two drift apart by the clock slewing since boot (0.14 s after two hours here). On one
 * Windows PC the hub and a recorder share one counter, as the Linux clients and the Wine hub
 * do with this: the tests compare the hub's time stamps with the clients' clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

int clock_gettime(clockid_t clock, struct timespec* value)
{
    static int (*real)(clockid_t, struct timespec*);
    if (!real)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock == CLOCK_MONOTONIC_RAW ? CLOCK_MONOTONIC : clock, value);
}
