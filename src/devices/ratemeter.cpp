/*
 * Counts samples in a ring of time buckets. Adding reclaims an entry when a newer bucket number
 * maps to it, so expired buckets need no clearing, and the rate reads only entries whose stored
 * number matches.
 */
#include "devices/ratemeter.h"

namespace {

qint64 bucketOf(qint64 timeMs)
{
    // Floor division, so a negative clock value still falls into the right bucket.
    return timeMs >= 0 ? timeMs / RateMeter::bucketMs
                       : -((-timeMs + RateMeter::bucketMs - 1) / RateMeter::bucketMs);
}

int ringIndex(qint64 bucket, int ringSize)
{
    const qint64 index = bucket % ringSize;
    return int(index < 0 ? index + ringSize : index);
}

} // namespace

void RateMeter::reset()
{
    *this = RateMeter();
}

void RateMeter::add(qint64 count, qint64 timeMs)
{
    const qint64 bucket = bucketOf(timeMs);
    if (m_firstBucket < 0)
        m_firstBucket = bucket;
    const int index = ringIndex(bucket, ringSize);
    if (m_bucket[index] != bucket || m_counts[index] == 0) {
        if (m_counts[index] != 0 && m_bucket[index] > bucket)
            return; // older than the window
        m_bucket[index] = bucket;
        m_counts[index] = 0;
    }
    m_counts[index] += count;
}

double RateMeter::rate(qint64 nowMs) const
{
    if (m_firstBucket < 0)
        return -1.0;
    const qint64 current = bucketOf(nowMs);
    // First count at 1200 ms (bucket 2), now 2600 ms (bucket 5): buckets 3 and 4 are summed over
    // 1000 ms.
    const qint64 first = qMax(current - windowBuckets, m_firstBucket + 1);
    const qint64 last = current - 1;
    if (last < first)
        return -1.0;
    qint64 samples = 0;
    for (qint64 bucket = first; bucket <= last; ++bucket) {
        const int index = ringIndex(bucket, ringSize);
        // A bucket without a match adds no samples, yet its time stays in the divisor, so pauses
        // lower the rate.
        if (m_bucket[index] == bucket)
            samples += m_counts[index];
    }
    return double(samples) * 1000.0 / double((last - first + 1) * bucketMs);
}
