/*
 * Computes by arithmetic what appending texts singly, with a clear at each hundredth, would leave.
 */
#include "ui/rollinglog.h"

namespace {
constexpr int clearAt = 100;
}

RollingLogUpdate rollLog(int count, int incoming)
{
    RollingLogUpdate update;
    const int total = count + incoming;
    if (total < clearAt) {
        update.count = total;
        return update;
    }
    update.clear = true;
    update.count = total % clearAt;
    // The last count texts survive; a total of exactly 100 keeps none.
    update.firstKept = incoming - update.count;
    return update;
}
