// The main of a folder's test runner: one executable holds every Qt Test of its folder and runs
// the one its first argument names, as if it were that test's own executable.
//
// Each test file keeps its QTEST_MAIN line, which defines kzm_test_main_<test class> instead of
// main (testmain.h); testlist.h, written by the build, lists each test's name and class.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#define KZM_TEST(name, testClass) int kzm_test_main_##testClass(int argc, char* argv[]);
#include "testlist.h"
#undef KZM_TEST

namespace {

struct TestEntry {
    const char* name;
    int (*run)(int argc, char* argv[]);
};

constexpr TestEntry tests[] = {
#define KZM_TEST(name, testClass) {#name, kzm_test_main_##testClass},
#include "testlist.h"
#undef KZM_TEST
};

// Qt Test's message handler is not safe against messages from other threads: while the test
// thread moves from one test function to the next, it reads the current function's name, which
// is null in between, and crashes (Qt 6.4). The hub's outlet threads log as they open and close
// streams, whenever that happens. So only the test thread's messages go through Qt Test (its
// format, ignoreMessage); every other thread's go straight to stderr, a line each.
QtMessageHandler qtTestHandler = nullptr;
Qt::HANDLE testThread = nullptr;

const char* kindOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "QDEBUG";
    case QtInfoMsg:
        return "QINFO";
    case QtWarningMsg:
        return "QWARN";
    case QtCriticalMsg:
        return "QCRITICAL";
    case QtFatalMsg:
        return "QFATAL";
    }
    return "QMESSAGE";
}

void routeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QThread::currentThreadId() == testThread) {
        qtTestHandler(type, context, message);
        return;
    }
    static std::mutex mutex;
    const QByteArray text = message.toLocal8Bit();
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "%s : (thread) %s\n", kindOf(type), text.constData());
    std::fflush(stderr);
}

int usage(const char* self)
{
    std::fprintf(stderr, "usage: %s <test> [Qt Test options]\ntests:", self);
    for (const TestEntry& test : tests)
        std::fprintf(stderr, " %s", test.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int kzm::runTest(QObject* test, int argc, char* argv[])
{
    // What QTest::qExec does, with the routing in place from the first test function on: Qt
    // Test installs its handler in qInit, and qCleanup puts back the one from before qInit, so
    // no other thread's message reaches Qt Test's handler while it stops logging either.
    QTest::qInit(test, argc, argv);
    testThread = QThread::currentThreadId();
    qtTestHandler = qInstallMessageHandler(routeMessage);
    const int result = QTest::qRun();
    QTest::qCleanup();
    return result;
}

int main(int argc, char* argv[])
{
    if (argc < 2)
        return usage(argv[0]);
    for (const TestEntry& test : tests) {
        if (std::strcmp(argv[1], test.name) != 0)
            continue;
        // The test sees itself as argv[0]: Qt takes the application's name from it, so each test
        // keeps the name (and the settings and data folders) it would have as its own program.
        const char* slash = std::strrchr(argv[0], '/');
        std::string self(argv[0], slash ? std::size_t(slash + 1 - argv[0]) : 0);
        self += test.name;
        argv[1] = self.data();
        return test.run(argc - 1, argv + 1);
    }
    return usage(argv[0]);
}
