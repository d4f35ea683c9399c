#pragma once

#include <QtGlobal>

// What the operating system says of this process, for the status figures; -1 where the
// platform does not tell. Any thread.
struct ProcessFigures {
    double cpuSeconds = -1.0;    // user and system time of all threads so far
    qint64 residentBytes = -1;   // memory resident now
};

ProcessFigures currentProcessFigures();
