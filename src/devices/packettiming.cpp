/*
 * Stateless arithmetic for placing packets and samples on a run's time line.
 */
#include "devices/packettiming.h"

#include "devices/bytereaders.h"

SequenceVerdict judgeSequence(bool firstOfRun, qint32 lastSequence, qint32 seq)
{
    if (firstOfRun)
        return {SequenceStep::First, 0};
    const qint32 distance = sequenceGap(lastSequence, seq);
    if (distance == 0)
        return {SequenceStep::Repeat, 0};
    // With lastSequence 65535 and seq 1 the distance is 2, so one packet was lost.
    if (distance < sequenceHalfRange)
        return {SequenceStep::Next, distance - 1};
    return {SequenceStep::Late, 0};
}

qint64 firstSampleIndex(qint32 packetCount, qint32 samplesPerPacket)
{
    // Widening before the multiplication keeps large products from overflowing 32 bits.
    return samplesPerPacket > 0 ? qint64(quint32(packetCount)) * samplesPerPacket : 0;
}

double sampleTimeMs(qint64 sampleIndex, qint32 sampleRate)
{
    if (sampleRate <= 0)
        return 0.0;
    return double(sampleIndex) * 1000.0 / double(sampleRate);
}
