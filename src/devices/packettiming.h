#pragma once

#include <QtGlobal>

// Where a device's packets and samples fall on the time line of a run (from one restart to
// the next): what a packet's sequence number says about it, and the time of each sample.
// Plain functions without state, shared by both device families.

// Fastest sample rate the decoder times, in Hz. Times are milliseconds in double precision,
// so far faster rates would still be distinct; the bound only keeps descriptions sane.
inline constexpr qint32 maxSampleRate = 100000;
// Forward distances, modulo 65536, below this are new packets; at or above it a packet lies
// behind the last one (late, or repeated from earlier).
inline constexpr qint32 sequenceHalfRange = 32768;

// What a sequence number says about its packet.
enum class SequenceStep {
    First,  // the first packet of the run: taken whatever its number, 0 included
    Next,   // a new packet, after lostPackets missing ones
    Repeat, // the number of the last packet again: dropped
    Late,   // behind the last packet: dropped; the time line and the counters stay
};

struct SequenceVerdict {
    SequenceStep step = SequenceStep::Repeat;
    qint32 lostPackets = 0; // 0..32766, for Next only
};

// Judges seq against the last packet taken (lastSequence), or as the first of the run.
// With d = (seq - lastSequence) mod 65536: 0 repeats, 1..32767 is the next packet after
// d - 1 lost ones, 32768 and more is late.
SequenceVerdict judgeSequence(bool firstOfRun, qint32 lastSequence, qint32 seq);

// Index on the run's time line of the first sample of the packet that packetCount packets
// (received and lost) precede. packetCount is read as an unsigned count, so a counter that
// wrapped past 2^31 still moves forward. Packets without samples (0 or fewer) start at 0.
qint64 firstSampleIndex(qint32 packetCount, qint32 samplesPerPacket);

// Time in milliseconds of sample sampleIndex of a run: sampleIndex * 1000 / sampleRate in
// double precision (exact whole milliseconds wherever 1000 / sampleRate is whole). Only
// sample 0 is at time 0; a rate of 0 or less gives 0.
double sampleTimeMs(qint64 sampleIndex, qint32 sampleRate);
