/*
 * Tracks loss state across the two callbacks, which must arrive in emission order: a loss opens,
 * carries only zero samples, then closes.
 */
#include "emissionchecker.h"

#include "devices/bytereaders.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// Volatile, so the compiler can't drop the reads that feed the sum.
volatile double g_sink = 0.0;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "decoder contract broken: %s\n", what);
        std::abort();
    }
}

void EmissionChecker::onSample(double time, const double* values)
{
    ++emissions;
    check(valuesPerSample <= maxChannelCount, "sample wider than the record");
    check(std::isfinite(time) && time >= 0.0, "sample time negative or not finite");
    double sum = time;
    for (int i = 0; i < valuesPerSample; ++i) {
        sum += values[i];
        // Exact compare: -0.0 passes, NaN fails; outside a loss any value is accepted.
        if (inLoss)
            check(values[i] == 0.0, "zero fill not zero");
    }
    g_sink = sum;
    if (inLoss)
        ++lossSamples;
}

void EmissionChecker::onEvent(int kind, const QString& text)
{
    ++emissions;
    check(kind == 0, "event kind not 0");
    if (text == QLatin1String("data lost")) {
        check(!inLoss, "data lost twice");
        inLoss = true;
        // Restarts the count, so an earlier loss's samples can't satisfy the recover check below.
        lossSamples = 0;
    } else {
        check(text == QLatin1String("data recover"), "unknown event text");
        check(inLoss && lossSamples > 0, "data recover without lost samples");
        inLoss = false;
    }
}
