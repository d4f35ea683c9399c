/*
 * One process-wide atomic default, so threads can set and read it without a lock.
 */
#include "devices/stampmode.h"

#include <atomic>

namespace {

std::atomic<StampMode> defaultMode{StampMode::DeviceClock};

} // namespace

void setDefaultStampMode(StampMode mode)
{
    defaultMode.store(mode);
}

StampMode defaultStampMode()
{
    return defaultMode.load();
}
