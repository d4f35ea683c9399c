#include "base/crashevidence.h"

#include <QFile>

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>

namespace {

PreviousCrash g_previousCrash;

std::atomic<const char*> g_reason{""};
static_assert(std::atomic<const char*>::is_always_lock_free,
              "the crash handler needs a lock-free reason");

std::terminate_handler g_previousTerminate = nullptr;
// Written by the one thread that terminates (std::terminate ends the process).
char g_terminateReason[256];

// std::terminate names itself and the uncaught exception's (mangled) type in the crash line,
// then ends as it would have: through the handler that was there, or abort().
[[noreturn]] void onTerminate()
{
    static const char prefix[] = "std::terminate";
    static const char typePrefix[] = ", uncaught exception of type ";
    std::size_t used = 0;
    auto add = [&used](const char* text) {
        for (; *text && used + 1 < sizeof g_terminateReason; ++text)
            g_terminateReason[used++] = *text;
    };
    add(prefix);
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        add(typePrefix);
        add(type->name());
    }
    g_terminateReason[used] = '\0';
    setCrashReason(g_terminateReason);
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

} // namespace

void setCrashReason(const char* text)
{
    g_reason.store(text ? text : "");
}

const char* crashReason()
{
    return g_reason.load();
}

void nameUncaughtExceptions()
{
    g_previousTerminate = std::set_terminate(&onTerminate);
}

PreviousCrash takePreviousCrash(const QString& folder)
{
    // A record is a few hundred bytes; anything far longer is not one.
    constexpr qint64 maxRecordBytes = 16 * 1024;
    PreviousCrash crash;
    const QString pendingPath = folder + QLatin1Char('/') + QLatin1String(crashRecordFileName);
    const QString lastPath = folder + QLatin1Char('/') + QLatin1String(lastCrashFileName);
    QFile pending(pendingPath);
    if (pending.open(QIODevice::ReadOnly)) {
        crash.record = parseCrashRecord(pending.read(maxRecordBytes));
        pending.close();
        crash.fresh = crash.record.valid;
        QFile::remove(lastPath);
        QFile::rename(pendingPath, lastPath);
        return crash;
    }
    QFile last(lastPath);
    if (last.open(QIODevice::ReadOnly))
        crash.record = parseCrashRecord(last.read(maxRecordBytes));
    return crash;
}

const PreviousCrash& previousCrash()
{
    return g_previousCrash;
}

void rememberPreviousCrash(const PreviousCrash& crash)
{
    g_previousCrash = crash;
}
