#include "base/crashevidence.h"

#include <QDateTime>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The handler's stack: room for the formatting and for backtrace_symbols_fd's lookups, on
// threads whose own stack is used up.
constexpr std::size_t signalStackBytes = 64 * 1024;
// Frames written to the log; deeper ones are left out.
constexpr int maxFrames = 64;
// A thread that crashes while another one writes its evidence waits this long for that one to
// end the process, then ends it itself.
constexpr int waitForOtherCrashSeconds = 10;

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Set while arming, on the main thread before any other thread exists; only read afterwards.
bool g_armed = false;
bool g_armedResult = false;
int g_logFd = -1;
int g_utcOffsetSeconds = 0;
char g_logPath[4096];
char g_recordPath[4096 + 64];
struct sigaction g_previous[NSIG];
alignas(16) char g_mainSignalStack[signalStackBytes];

// The thread that writes the evidence; 0 until a crash.
std::atomic<long> g_crashingThread{0};
static_assert(std::atomic<long>::is_always_lock_free, "the crash handler needs a lock-free flag");

// Used by one crashing thread at a time (g_crashingThread).
char g_lineBuffer[1024];
char g_recordBuffer[sizeof g_logPath + 1024];

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

void copyPath(char* out, std::size_t size, const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    const std::size_t length = qMin(std::size_t(bytes.size()), size - 1);
    std::memcpy(out, bytes.constData(), length);
    out[length] = '\0';
}

void writeEvidence(int signal, long thread)
{
    char threadName[32] = {};
    ::prctl(PR_GET_NAME, threadName, 0, 0, 0);
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);

    CrashFacts facts;
    facts.unixMs = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    facts.utcOffsetSeconds = g_utcOffsetSeconds;
    facts.signal = signal;
    facts.reason = crashReason();
    facts.thread = thread;
    facts.threadName = threadName;
    facts.logFile = g_logPath;

    const std::size_t lineLength = formatCrashLine(g_lineBuffer, sizeof g_lineBuffer, facts);
    writeAll(g_logFd, g_lineBuffer, lineLength);
    writeAll(STDERR_FILENO, g_lineBuffer, lineLength);

    // The record before the backtrace: a stack too broken to unwind still leaves it.
    const int record = ::open(g_recordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (record >= 0) {
        writeAll(record, g_recordBuffer,
                 formatCrashRecord(g_recordBuffer, sizeof g_recordBuffer, facts));
        ::close(record);
    }

    void* frames[maxFrames];
    const int count = ::backtrace(frames, maxFrames);
    ::backtrace_symbols_fd(frames, count, g_logFd);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    static const char end[] = "End of backtrace\r\n";
    writeAll(g_logFd, end, sizeof end - 1);
    writeAll(STDERR_FILENO, end, sizeof end - 1);
}

// The signal's default action, taken when this handler returns: a signal that came from
// outside or from abort() is raised again (it stays pending while the handler runs); a fault
// happens again at the same instruction.
void endWithSignal(int signal)
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
}

void onFatalSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const long self = long(::syscall(SYS_gettid));
    long expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing its evidence; its end ends this thread too.
            for (int second = 0; second < waitForOtherCrashSeconds; ++second) {
                struct timespec pause = {1, 0};
                ::nanosleep(&pause, nullptr);
            }
        }
        endWithSignal(signal); // or a crash inside this handler: end at once
        errno = savedErrno;
        return;
    }
    writeEvidence(signal, self);

    // The handler that was there before (an in-process crash kit) gets the crash after the log
    // has it, so the log it attaches holds the backtrace too.
    const struct sigaction& previous = g_previous[signal];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction
            && reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_DFL)
            && reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_IGN))
            previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
    endWithSignal(signal);
    errno = savedErrno;
}

} // namespace

bool armCrashEvidence(const QString& logFile, const QString& recordFolder)
{
    if (g_armed)
        return g_armedResult;
    g_armed = true;
    copyPath(g_logPath, sizeof g_logPath, logFile);
    g_logFd = ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_logFd < 0)
        return false;
    copyPath(g_recordPath, sizeof g_recordPath,
             recordFolder + QLatin1Char('/') + QLatin1String(crashRecordFileName));
    g_utcOffsetSeconds = QDateTime::currentDateTime().offsetFromUtc();

    // The first backtrace loads the unwinder (and allocates); the handler's must not.
    void* frames[2];
    ::backtrace(frames, 2);

    stack_t stack = {};
    stack.ss_sp = g_mainSignalStack;
    stack.ss_size = sizeof g_mainSignalStack;
    ::sigaltstack(&stack, nullptr);

    for (int signal : fatalSignals) {
        struct sigaction action = {};
        action.sa_sigaction = &onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &g_previous[signal]);
    }
    nameUncaughtExceptions();
    g_armedResult = true;
    return true;
}

CrashSignalStack::CrashSignalStack()
{
    m_stack = new char[signalStackBytes];
    stack_t stack = {};
    stack.ss_sp = m_stack;
    stack.ss_size = signalStackBytes;
    ::sigaltstack(&stack, nullptr);
}

CrashSignalStack::~CrashSignalStack()
{
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    delete[] static_cast<char*>(m_stack);
}

// abort() follows, whose signal handler writes the evidence.
void reportFatalMessage() {}
