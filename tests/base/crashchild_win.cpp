// Arms the crash evidence into the folder its first argument names, then crashes as its second
// argument says: "access-violation", "abort", "terminate", "qt-fatal", "stack-overflow",
// "divide-by-zero"; "earlier-filter" installs a filter of its own before arming (a stand-in for
// an in-process crash kit) and writes into earlier.txt whether the log held the crash line when
// that filter ran. Exits with 4 if it is still alive after that, 3 without its arguments or
// when the evidence cannot be armed. Started by the Windows crash evidence test, which has no
// fork to crash a copy of itself.
#include "base/crashevidence.h"
#include "base/logmessagehandler.h"

#include <QString>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
volatile bool g_recurse = true;
volatile int g_zero = 0;
wchar_t g_folder[4096];

// Runs after the evidence: reads the log, says what it found, and has the process end with the
// exception's code.
LONG WINAPI earlierFilter(EXCEPTION_POINTERS*)
{
    wchar_t path[4200];
    lstrcpyW(path, g_folder);
    lstrcatW(path, L"\\log.txt");
    char seen[8192] = {};
    DWORD length = 0;
    const HANDLE log = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        ReadFile(log, seen, sizeof seen - 1, &length, nullptr);
        CloseHandle(log);
    }
    const char* said = std::strstr(seen, "Crash: EXCEPTION_ACCESS_VIOLATION")
        ? "ran after the evidence\n"
        : "ran before the evidence\n";
    lstrcpyW(path, g_folder);
    lstrcatW(path, L"\\earlier.txt");
    const HANDLE marker =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(marker, said, DWORD(std::strlen(said)), &written, nullptr);
    CloseHandle(marker);
    return EXCEPTION_EXECUTE_HANDLER;
}
} // namespace

// Exported (the executable exports its functions), so the backtrace can name them.
// A write the hardware refuses (a page without access). Not a null pointer: Wine maps the
// first page of the address space, and a write there goes through.
__attribute__((noinline)) void crashChildNoAccessWrite()
{
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

__attribute__((noinline)) void crashChildThrow()
{
    throw std::runtime_error("unit");
}

__attribute__((noinline)) void crashChildThrowThroughNoexcept() noexcept
{
    crashChildThrow();
}

__attribute__((noinline)) int crashChildRecurse(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (!g_recurse)
        return frame[0];
    return crashChildRecurse(depth + 1) + frame[depth % 1024];
}

__attribute__((noinline)) int crashChildDivide(int value)
{
    return value / g_zero;
}

int main(int argc, char* argv[])
{
    if (argc < 3)
        return 3;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const char* kind = argv[2];
    if (std::strcmp(kind, "earlier-filter") == 0) {
        const QString native = QString(folder).replace(QLatin1Char('/'), QLatin1Char('\\'));
        g_folder[native.toWCharArray(g_folder)] = L'\0';
        SetUnhandledExceptionFilter(&earlierFilter);
    }
    if (!armCrashEvidence(folder + QStringLiteral("/log.txt"), folder))
        return 3;
    if (std::strcmp(kind, "access-violation") == 0 || std::strcmp(kind, "earlier-filter") == 0) {
        crashChildNoAccessWrite();
    } else if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "terminate") == 0) {
        crashChildThrowThroughNoexcept();
    } else if (std::strcmp(kind, "qt-fatal") == 0) {
        // The log's own handler, writing into the same folder; a fatal message names itself.
        openLogFile(folder + QStringLiteral("/log_fatal.txt"));
        qInstallMessageHandler(logMessageHandler);
        qFatal("unit fatal");
    } else if (std::strcmp(kind, "stack-overflow") == 0) {
        crashChildRecurse(0);
    } else if (std::strcmp(kind, "divide-by-zero") == 0) {
        return crashChildDivide(1);
    }
    return 4;
}
