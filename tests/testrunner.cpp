// The main of a folder's test runner: one executable holds every Qt Test of its folder and runs
// the one its first argument names, as if it were that test's own executable.
//
// Each test file keeps its QTEST_MAIN line, which defines kzm_test_main_<test class> instead of
// main (testmain.h); testlist.h, written by the build, lists each test's name and class.
#include <cstdio>
#include <cstring>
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

int usage(const char* self)
{
    std::fprintf(stderr, "usage: %s <test> [Qt Test options]\ntests:", self);
    for (const TestEntry& test : tests)
        std::fprintf(stderr, " %s", test.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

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
