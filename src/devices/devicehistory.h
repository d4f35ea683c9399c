#pragma once

#include <QVector>
#include <QtGlobal>

#include <limits>

// One stretch of a device's last hour: what its packets said while it lasted.
struct HistoryPoint {
    qint64 startMs = 0;        // on the monitor's clock
    qint64 packets = 0;        // that arrived in it
    qint64 lostPackets = 0;    // missing from the sequence, found in it
    double measuredRate = -1;  // the monitor's measured rate at its last packet; -1: not known
    double clockErrorPpm = 0;  // the device clock's error at its last packet, when clockKnown
    bool clockKnown = false;
};

// A device's last hour in stretches of bucketMs: packets, losses, measured rate and clock
// error, so a loss an hour ago and one now look different. Stretches without a packet are not
// kept. Fixed memory (a ring of `buckets` stretches), O(1) a packet. Not thread-safe: its
// owner (DeviceStats) guards it.
class DeviceHistory
{
public:
    static constexpr qint64 bucketMs = 10000;
    static constexpr int buckets = 360; // an hour
    static_assert(bucketMs * buckets == 3600 * 1000, "the history holds one hour");

    // A packet at `timeMs` that found `lostPackets` missing before it, with the device's
    // figures after it.
    void onPacket(qint64 timeMs, int lostPackets, double measuredRate, bool clockKnown,
                  double clockErrorPpm);
    // The stretches of the hour up to `nowMs` that saw a packet, oldest first.
    QVector<HistoryPoint> points(qint64 nowMs) const;

private:
    struct Slot {
        // timeMs / bucketMs of the stretch it holds (a clock may start below 0, so stretches
        // may be numbered below 0 too); the lowest number: none.
        qint64 index = std::numeric_limits<qint64>::min();
        HistoryPoint point;
    };
    Slot m_slots[buckets];
};
