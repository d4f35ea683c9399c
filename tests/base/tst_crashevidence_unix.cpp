#include "base/crashevidence.h"
#include "crashlog.h"
#include "base/logmessagehandler.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

// The crash handler in a child process of its own: each case arms the evidence, crashes, and
// the test reads what the child left and how it ended. Also the way the handler runs under the
// sanitizer build: a report there would show in the child's stderr.
class TestCrashEvidence : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crashLeavesItsEvidence_data();
    void crashLeavesItsEvidence();
    void evidenceGoesBeforeTheHandlerThatWasThere();
};

namespace {

enum class Crash { FaultingWrite, Abort, Terminate, QtFatal, StackOverflow };

__attribute__((noinline)) void throwFrom() { throw std::runtime_error("unit"); }
__attribute__((noinline)) void throwThroughNoexcept() noexcept { throwFrom(); }

volatile bool g_recurse = true;

} // namespace

// Outside the anonymous namespace, so the backtrace can name it.
__attribute__((noinline)) int crashEvidenceRecurse(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (!g_recurse)
        return frame[0];
    return crashEvidenceRecurse(depth + 1) + frame[depth % 1024];
}

namespace {

// The sanitizer runtime catches SIGSEGV, SIGBUS and SIGFPE itself, reports and exits with its
// own code; the child hands those signals back to their default so that only the hub's
// handler runs, as it does in a build without sanitizers.
void withoutSanitizerHandlers()
{
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE})
        std::signal(signal, SIG_DFL);
}

// Runs in the child: arms the evidence into folder, then crashes as asked. Never returns.
[[noreturn]] void crashChild(const QString& folder, Crash crash)
{
    const int err = ::open(QFile::encodeName(folder + QStringLiteral("/stderr.txt")).constData(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    withoutSanitizerHandlers();
    const QString log = folder + QStringLiteral("/log.txt");
    if (!armCrashEvidence(log, folder))
        ::_exit(3);
    switch (crash) {
    case Crash::FaultingWrite: {
        // A write the hardware refuses (a page without access), not a null pointer: the
        // undefined-behaviour sanitizer would stop a null store before it faults.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        break;
    }
    case Crash::Abort:
        std::abort();
    case Crash::Terminate:
        throwThroughNoexcept();
        break;
    case Crash::QtFatal:
        // The log's own handler, writing into the same folder; a fatal message names itself.
        openLogFile(folder + QStringLiteral("/log_fatal.txt"));
        qInstallMessageHandler(logMessageHandler);
        qFatal("unit fatal");
    case Crash::StackOverflow:
        crashEvidenceRecurse(0);
        break;
    }
    ::_exit(4);
}

struct ChildEnd {
    bool signalled = false;
    int signal = 0;
    int exitCode = -1;
};

ChildEnd runChild(const QString& folder, Crash crash)
{
    const pid_t child = ::fork();
    if (child == 0)
        crashChild(folder, crash);
    int status = 0;
    ChildEnd end;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return end;
    end.signalled = WIFSIGNALED(status);
    end.signal = end.signalled ? WTERMSIG(status) : 0;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

} // namespace

void TestCrashEvidence::crashLeavesItsEvidence_data()
{
    QTest::addColumn<int>("crash");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("signalText");
    QTest::addColumn<QByteArray>("ownFrame"); // a function of this program the backtrace names

    QTest::newRow("write to a page without access") << int(Crash::FaultingWrite) << int(SIGSEGV)
                                << QByteArray("SIGSEGV (signal 11)") << QByteArray("(main+");
    QTest::newRow("abort") << int(Crash::Abort) << int(SIGABRT)
                           << QByteArray("SIGABRT (signal 6)") << QByteArray("(main+");
    QTest::newRow("exception through noexcept")
        << int(Crash::Terminate) << int(SIGABRT)
        << QByteArray("SIGABRT (signal 6, std::terminate, uncaught exception of type "
                      "St13runtime_error)")
        << QByteArray("(main+");
    QTest::newRow("Qt fatal message") << int(Crash::QtFatal) << int(SIGABRT)
                                      << QByteArray("SIGABRT (signal 6, Qt fatal message)")
                                      << QByteArray("(main+");
    // Reported from the handler's own stack; the backtrace is the recursion's frames.
    QTest::newRow("stack overflow") << int(Crash::StackOverflow) << int(SIGSEGV)
                                    << QByteArray("SIGSEGV (signal 11)")
                                    << QByteArray("(_Z20crashEvidenceRecursei+");
}

void TestCrashEvidence::crashLeavesItsEvidence()
{
    QFETCH(int, crash);
    QFETCH(int, signal);
    QFETCH(QByteArray, signalText);
    QFETCH(QByteArray, ownFrame);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const ChildEnd end = runChild(folder.path(), Crash(crash));
    const QByteArray stderrText = readFileBytes(folder.filePath(QStringLiteral("stderr.txt")));
    QVERIFY2(end.signalled, qPrintable(QStringLiteral("exit code %1: %2")
                                           .arg(end.exitCode)
                                           .arg(QString::fromLocal8Bit(stderrText))));
    QCOMPARE(end.signal, signal);

    const QByteArray log = readFileBytes(folder.filePath(QStringLiteral("log.txt")));
    const CrashLog evidence = readCrashLog(log);
    QVERIFY2(!evidence.line.isEmpty(), log.constData());
    QVERIFY2(evidence.line.contains("Crash: " + signalText + " in thread "),
             evidence.line.constData());
    QVERIFY(evidence.line.endsWith("; backtrace follows"));
    QVERIFY2(evidence.ended && !evidence.frames.isEmpty(), log.constData());
    QVERIFY2(evidence.names(ownFrame), log.constData());
    // The same on stderr, and nothing from a sanitizer.
    QVERIFY(stderrText.contains(evidence.line));
    QVERIFY2(!stderrText.contains("Sanitizer") && !stderrText.contains("runtime error"),
             stderrText.constData());
    if (Crash(crash) == Crash::QtFatal) {
        // The message itself, in the log handler's own file in the same folder.
        const QStringList own = QDir(folder.path()).entryList({QStringLiteral("log_*.txt")});
        QCOMPARE(own.size(), 1);
        const QByteArray messages = readFileBytes(folder.filePath(own.first()));
        QVERIFY2(messages.contains(" [Fatal]  ") && messages.contains(">: unit fatal"),
                 messages.constData());
    }

    const CrashRecord record = parseCrashRecord(
        readFileBytes(folder.filePath(QLatin1String(crashRecordFileName))));
    QVERIFY(record.valid);
    QCOMPARE(record.signal, signal);
    QCOMPARE(record.logFile, folder.filePath(QStringLiteral("log.txt")));
    QVERIFY(evidence.line.startsWith(record.time.toLatin1() + " [Fatal]"));
}

namespace {
int g_markerFd = -1;
char g_logPath[4096];
char g_logSeen[8192];
void earlierHandler(int)
{
    // A stand-in for an in-process crash kit: it says whether the log held the crash line by
    // the time it ran (open and read only: it runs inside a signal handler).
    const int log = ::open(g_logPath, O_RDONLY);
    const ssize_t length = log >= 0 ? ::read(log, g_logSeen, sizeof g_logSeen - 1) : -1;
    g_logSeen[length > 0 ? length : 0] = '\0';
    const bool after = std::strstr(g_logSeen, "Crash: SIGSEGV") != nullptr;
    const char* said = after ? "ran after the evidence\n" : "ran before the evidence\n";
    ::write(g_markerFd, said, std::strlen(said));
}
} // namespace

// A handler installed before (an in-process crash kit) still gets the crash, after the log has
// the evidence; the signal's default action ends the process after both.
void TestCrashEvidence::evidenceGoesBeforeTheHandlerThatWasThere()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString marker = folder.filePath(QStringLiteral("earlier.txt"));
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(QFile::encodeName(folder.filePath(QStringLiteral("stderr.txt"))).constData(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        g_markerFd = ::open(QFile::encodeName(marker).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const QByteArray logPath = QFile::encodeName(folder.filePath(QStringLiteral("log.txt")));
        std::strncpy(g_logPath, logPath.constData(), sizeof g_logPath - 1);
        withoutSanitizerHandlers();
        std::signal(SIGSEGV, &earlierHandler);
        if (!armCrashEvidence(folder.filePath(QStringLiteral("log.txt")), folder.path()))
            ::_exit(3);
        ::raise(SIGSEGV);
        ::_exit(4);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGSEGV);
    QCOMPARE(readFileBytes(marker), QByteArray("ran after the evidence\n"));
    QVERIFY(readFileBytes(folder.filePath(QStringLiteral("log.txt"))).contains("Crash: SIGSEGV"));
}

QTEST_GUILESS_MAIN(TestCrashEvidence)
#include "tst_crashevidence_unix.moc"
