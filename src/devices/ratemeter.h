#pragma once

#include <QtGlobal>

// Samples per second over the last few seconds, from sample counts handed in with the time
// they arrived. Counts fall into fixed buckets; the rate covers the complete buckets of the
// window, leaving out the bucket now filling and the one the first count fell into (both hold
// only part of their time). A value type; its owner guards it.
class RateMeter
{
public:
    static constexpr int bucketMs = 500;
    static constexpr int windowBuckets = 8; // 4 s

    void reset();
    // `count` samples arrived at `timeMs` (a monotonic clock in milliseconds). A time older
    // than the window is ignored.
    void add(qint64 count, qint64 timeMs);
    // Samples per second over the complete buckets of the window that ends at `nowMs`; -1
    // while no complete bucket follows the first count (the rate is not known yet).
    double rate(qint64 nowMs) const;

private:
    static constexpr int ringSize = windowBuckets + 1; // the window plus the bucket now filling

    qint64 m_counts[ringSize] = {};
    qint64 m_bucket[ringSize] = {}; // the bucket number each ring entry holds
    qint64 m_firstBucket = -1;      // bucket of the first count since the last reset
};
