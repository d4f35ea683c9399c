#pragma once

#include <QString>

// Stands in for the bridge in the fuzzer: reads every value the bridge would read from each
// sample and checks the "data lost" / "data recover" framing, aborting on a breach. Built
// without coverage instrumentation: it runs once per emitted sample and would otherwise
// dominate the fuzzer's time.
struct EmissionChecker {
    int valuesPerSample = 0; // what the bridge reads per sample
    long emissions = 0;
    bool inLoss = false;
    long lossSamples = 0;

    void onSample(double time, const double* values);
    void onEvent(int kind, const QString& text);
};

// Aborts with the broken rule when ok is false.
void check(bool ok, const char* what);
