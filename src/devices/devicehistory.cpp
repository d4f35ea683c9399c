/*
 * Files packets into a ring of ten-second stretches: the stretch number modulo the ring size picks
 * a slot, and the number stored there tells whether its contents are current.
 */
#include "devices/devicehistory.h"

namespace {

qint64 bucketOf(qint64 timeMs)
{
    // Floor division, so a clock that starts below 0 still gives whole stretches.
    return timeMs >= 0 ? timeMs / DeviceHistory::bucketMs
                       : -((-timeMs + DeviceHistory::bucketMs - 1) / DeviceHistory::bucketMs);
}

int slotOf(qint64 index)
{
    // The remainder takes the sign of index: -1 % 360 is -1, which becomes slot 359.
    const qint64 slot = index % DeviceHistory::buckets;
    return int(slot < 0 ? slot + DeviceHistory::buckets : slot);
}

} // namespace

void DeviceHistory::onPacket(qint64 timeMs, int lostPackets, double measuredRate,
                             bool clockKnown, double clockErrorPpm)
{
    const qint64 index = bucketOf(timeMs);
    Slot& slot = m_slots[slotOf(index)];
    // The slot holds nothing yet or a stretch from an earlier turn of the ring, so its counts
    // start afresh.
    if (slot.index != index) {
        slot.index = index;
        slot.point = HistoryPoint();
        slot.point.startMs = index * bucketMs;
    }
    ++slot.point.packets;
    slot.point.lostPackets += qMax(0, lostPackets);
    slot.point.measuredRate = measuredRate;
    slot.point.clockKnown = clockKnown;
    slot.point.clockErrorPpm = clockKnown ? clockErrorPpm : 0.0;
}

QVector<HistoryPoint> DeviceHistory::points(qint64 nowMs) const
{
    QVector<HistoryPoint> points;
    const qint64 newest = bucketOf(nowMs);
    // A stretch without packets finds another number in its slot and is skipped.
    for (qint64 index = newest - buckets + 1; index <= newest; ++index) {
        const Slot& slot = m_slots[slotOf(index)];
        if (slot.index == index)
            points.append(slot.point);
    }
    return points;
}
