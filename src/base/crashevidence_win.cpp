#include "base/crashevidence.h"

#include "base/bufferwriter.h"

#include <QDateTime>
#include <QDir>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <windows.h>

// The handlers run on the thread that crashed, possibly with its heap or loader in a broken
// state: they allocate nothing and take no lock of their own. The files are opened when the
// evidence is armed, the texts are formatted into fixed buffers and written with WriteFile, and
// the backtrace is unwound from the crash's own register context with the unwind tables every
// x64 module carries.

namespace {

// Room the system keeps on each thread for the exception handler once its stack overflowed.
constexpr ULONG handlerStackBytes = 64 * 1024;
// Frames written to the log; deeper ones are left out.
constexpr int maxFrames = 64;
// A thread that crashes while another one writes its evidence waits this long for that one to
// end the process, then goes on to end it itself.
constexpr DWORD waitForOtherCrashMs = 10000;
// abort()'s own exit code; the CRT would also show a message box first, which in a lab could
// keep a crashed hub waiting for a click.
constexpr UINT abortExitCode = 3;
// Threads whose names the handler knows (the hub's own threads register theirs).
constexpr int namedThreadSlots = 128;

// Set while arming, on the main thread before any other thread exists; only read afterwards.
bool g_armed = false;
bool g_armedResult = false;
HANDLE g_logFile = INVALID_HANDLE_VALUE;
int g_utcOffsetSeconds = 0;
char g_logPath[4096];              // UTF-8, for the record
wchar_t g_recordPath[32768 + 64];
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
void (*g_previousAbort)(int) = nullptr;

// The thread that writes the evidence; 0 until a crash.
std::atomic<DWORD> g_crashingThread{0};
static_assert(std::atomic<DWORD>::is_always_lock_free, "the crash handler needs a lock-free flag");

struct NamedThread {
    std::atomic<DWORD> id{0};
    char name[32] = {};
};
NamedThread g_threads[namedThreadSlots];

// Used by one crashing thread at a time (g_crashingThread).
char g_lineBuffer[1024];
char g_recordBuffer[sizeof g_logPath + 1024];
char g_frameBuffer[1024];
wchar_t g_moduleName[32768];
CONTEXT g_context;

void writeAll(HANDLE file, const char* data, std::size_t size)
{
    while (size > 0 && file != INVALID_HANDLE_VALUE && file != nullptr) {
        DWORD written = 0;
        if (!WriteFile(file, data, DWORD(size), &written, nullptr) || written == 0)
            return;
        data += written;
        size -= written;
    }
}

// To the log file and to stderr (a console, or whatever the hub's starter gave it).
void writeBoth(const char* data, std::size_t size)
{
    writeAll(g_logFile, data, size);
    writeAll(GetStdHandle(STD_ERROR_HANDLE), data, size);
}

const char* threadName(DWORD id)
{
    for (const NamedThread& thread : g_threads) {
        if (thread.id.load() == id)
            return thread.name;
    }
    return "";
}

// Remembers the calling thread's name for the handler; false when every slot is taken.
bool registerThreadName(const QByteArray& name)
{
    const DWORD self = GetCurrentThreadId();
    for (NamedThread& thread : g_threads) {
        DWORD expected = 0;
        if (thread.id.load() == 0) {
            const std::size_t length = qMin(std::size_t(name.size()), sizeof thread.name - 1);
            // Claimed first, written after: a crash in between reads an unnamed thread.
            if (!thread.id.compare_exchange_strong(expected, self))
                continue;
            std::memset(thread.name, 0, sizeof thread.name);
            std::memcpy(thread.name, name.constData(), length);
            return true;
        }
    }
    return false;
}

void forgetThreadName()
{
    const DWORD self = GetCurrentThreadId();
    for (NamedThread& thread : g_threads) {
        DWORD expected = self;
        if (thread.id.compare_exchange_strong(expected, 0))
            return;
    }
}

// The exported name of the function that starts at functionStart (an address inside module);
// null when the module exports no function of that start. Reads the module's export directory
// as it lies in memory.
const char* exportedNameAt(HMODULE module, DWORD64 functionStart)
{
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE)
        return nullptr;
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0 || directory.Size == 0)
        return nullptr;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    const DWORD64 relative = functionStart - DWORD64(base);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (functions[ordinals[i]] == relative)
            return reinterpret_cast<const char*>(base + names[i]);
    }
    return nullptr;
}

// One frame: "  module.dll(function+0x1f)[0x7ff6...]", or "module.dll(+0x1a2b3)[...]" with
// the module's offset when the function it lies in is not exported, as glibc writes frames on
// Linux. The function's start comes from the module's unwind table (functionStart, 0 when it
// has no entry), so a frame is never named after an unrelated export below it.
void writeFrame(DWORD64 address, DWORD64 functionStart)
{
    BufferWriter writer{g_frameBuffer, sizeof g_frameBuffer - 2};
    writer.add("  ");
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                               | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module)
        && module) {
        const DWORD length =
            GetModuleFileNameW(module, g_moduleName, DWORD(std::size(g_moduleName)));
        DWORD start = 0;
        for (DWORD i = 0; i < length; ++i) {
            if (g_moduleName[i] == L'\\' || g_moduleName[i] == L'/')
                start = i + 1;
        }
        char name[512];
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, g_moduleName + start,
                                              int(length - start), name, sizeof name - 1,
                                              nullptr, nullptr);
        name[bytes > 0 ? bytes : 0] = '\0';
        writer.add(name);
        writer.add("(");
        const char* function = functionStart ? exportedNameAt(module, functionStart) : nullptr;
        if (function)
            writer.add(function);
        writer.add("+");
        writer.hex(address - (function ? functionStart : DWORD64(module)));
        writer.add(")");
    }
    writer.add("[");
    writer.hex(address);
    writer.add("]\r\n");
    writeBoth(g_frameBuffer, writer.used);
}

// Walks the stack from context (the crash's registers) with the modules' unwind tables,
// writing each frame as it is found, so a walk that faults still leaves the frames before.
void writeBacktrace(CONTEXT* context)
{
    for (int frame = 0; frame < maxFrames && context->Rip != 0; ++frame) {
        const DWORD64 address = context->Rip;
        const DWORD64 stackBefore = context->Rsp;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(address, &imageBase, nullptr);
        writeFrame(address, function ? imageBase + function->BeginAddress : 0);
        if (function) {
            PVOID handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, address, function, context,
                             &handlerData, &establisher, nullptr);
        } else {
            // A leaf function without unwind data: its return address is on top of the stack.
            context->Rip = *reinterpret_cast<const DWORD64*>(context->Rsp);
            context->Rsp += sizeof(DWORD64);
        }
        if (context->Rsp <= stackBefore)
            break; // no progress up the stack: the walk would go round
    }
    static const char end[] = "End of backtrace\r\n";
    writeBoth(end, sizeof end - 1);
}

long long unixMsNow()
{
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100 ns ticks since 1601-01-01.
    return (long long)(ticks / 10000ULL) - 11644473600000LL;
}

// The crash line, the record, then the backtrace from context.
void writeEvidence(int signal, unsigned long exception, CONTEXT* context)
{
    const DWORD self = GetCurrentThreadId();
    CrashFacts facts;
    facts.unixMs = unixMsNow();
    facts.utcOffsetSeconds = g_utcOffsetSeconds;
    facts.signal = signal;
    facts.exception = exception;
    facts.reason = crashReason();
    facts.thread = long(self);
    facts.threadName = threadName(self);
    facts.logFile = g_logPath;

    writeBoth(g_lineBuffer, formatCrashLine(g_lineBuffer, sizeof g_lineBuffer, facts));

    // The record before the backtrace: a stack too broken to unwind still leaves it.
    const HANDLE record = CreateFileW(g_recordPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (record != INVALID_HANDLE_VALUE) {
        writeAll(record, g_recordBuffer,
                 formatCrashRecord(g_recordBuffer, sizeof g_recordBuffer, facts));
        CloseHandle(record);
    }
    writeBacktrace(context);
}

// True for the one thread that writes the evidence. Another thread that crashes meanwhile
// waits for that one to end the process; a crash inside the handler itself goes on at once.
bool takeTheCrash()
{
    const DWORD self = GetCurrentThreadId();
    DWORD expected = 0;
    if (g_crashingThread.compare_exchange_strong(expected, self))
        return true;
    if (expected != self)
        Sleep(waitForOtherCrashMs);
    return false;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception)
{
    if (takeTheCrash()) {
        // A copy: the unwinding changes it, and whoever handles the exception next needs it
        // as it was.
        g_context = *exception->ContextRecord;
        writeEvidence(0, exception->ExceptionRecord->ExceptionCode, &g_context);
    }
    // The filter that was there before (an in-process crash kit, the C runtime's) gets the
    // exception after the log has it.
    const LONG verdict =
        g_previousFilter ? g_previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
    if (verdict != EXCEPTION_CONTINUE_SEARCH)
        return verdict;
    // Nobody else took it: the process ends with the exception's code, as Windows would end
    // it, but without the error-reporting dialog (or Wine's debugger) that would keep a crashed
    // hub on screen until someone clicks; the log and the next start say what happened.
    TerminateProcess(GetCurrentProcess(), UINT(exception->ExceptionRecord->ExceptionCode));
    return EXCEPTION_EXECUTE_HANDLER;
}

void onAbort(int signal)
{
    if (takeTheCrash()) {
        RtlCaptureContext(&g_context);
        writeEvidence(signal, 0, &g_context);
    }
    if (g_previousAbort && g_previousAbort != SIG_DFL && g_previousAbort != SIG_IGN
        && g_previousAbort != SIG_ERR)
        g_previousAbort(signal);
    TerminateProcess(GetCurrentProcess(), abortExitCode);
}

// The code Windows ends a process with when it asks to end for a fatal error of its own.
constexpr unsigned long fatalAppExit = 0x40000015UL;

// A wide path with its terminating null, cut to capacity.
void copyWidePath(wchar_t* out, std::size_t capacity, const QString& path)
{
    const QString native = QDir::toNativeSeparators(path);
    const std::size_t length = qMin(std::size_t(native.size()), capacity - 1);
    std::memcpy(out, native.utf16(), length * sizeof(wchar_t));
    out[length] = L'\0';
}

} // namespace

bool armCrashEvidence(const QString& logFile, const QString& recordFolder)
{
    if (g_armed)
        return g_armedResult;
    g_armed = true;
    const QByteArray logPath = QDir::toNativeSeparators(logFile).toUtf8();
    const std::size_t logLength = qMin(std::size_t(logPath.size()), sizeof g_logPath - 1);
    std::memcpy(g_logPath, logPath.constData(), logLength);
    g_logPath[logLength] = '\0';
    static wchar_t logPathWide[32768];
    copyWidePath(logPathWide, std::size(logPathWide), logFile);
    // Appending only, and shared: the log handler opens the same file for its own lines.
    g_logFile = CreateFileW(logPathWide, FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_logFile == INVALID_HANDLE_VALUE)
        return false;
    copyWidePath(g_recordPath, std::size(g_recordPath),
                 recordFolder + QLatin1Char('/') + QLatin1String(crashRecordFileName));
    g_utcOffsetSeconds = QDateTime::currentDateTime().offsetFromUtc();

    ULONG guarantee = handlerStackBytes;
    SetThreadStackGuarantee(&guarantee);
    registerThreadName(QByteArrayLiteral("main"));
    g_previousFilter = SetUnhandledExceptionFilter(&onUnhandledException);
    g_previousAbort = std::signal(SIGABRT, &onAbort);
    nameUncaughtExceptions();
    g_armedResult = true;
    return true;
}

CrashSignalStack::CrashSignalStack()
{
    ULONG guarantee = handlerStackBytes;
    SetThreadStackGuarantee(&guarantee);
    // The hub's threads are named before they start; Qt sets no names Windows would keep.
    const QThread* thread = QThread::currentThread();
    if (thread && registerThreadName(thread->objectName().toUtf8()))
        m_stack = this; // registered: forgotten again with this object
}

CrashSignalStack::~CrashSignalStack()
{
    if (m_stack)
        forgetThreadName();
}

void reportFatalMessage()
{
    if (!g_armedResult || !takeTheCrash())
        return;
    RtlCaptureContext(&g_context);
    writeEvidence(0, fatalAppExit, &g_context);
}
