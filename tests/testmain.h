// The last part of every test runner's precompiled header: <QtTest>, with QTEST_MAIN and its
// variants defining kzm_test_main_<test class> instead of main, so that one runner can hold a
// folder's tests, each file keeping its QTEST_MAIN line (tests/testrunner.cpp calls them).
#pragma once

#include <QtTest>

namespace kzm {
// QTest::qExec with log messages of other threads kept away from Qt Test's logger
// (testrunner.cpp).
int runTest(QObject* test, int argc, char* argv[]);
} // namespace kzm

#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...) \
    int kzm_test_main_##TestObject(int argc, char* argv[]) \
    { \
        TESTLIB_SELFCOVERAGE_START(#TestObject) \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>(); \
        __VA_ARGS__ \
        TestObject tc; \
        QTEST_SET_MAIN_SOURCE_PATH \
        return kzm::runTest(&tc, argc, argv); \
    }
