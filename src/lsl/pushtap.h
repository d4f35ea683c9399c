#pragma once

#include "lsl/samplerecords.h"
#include "lsl/streamdescription.h"

#include <QList>
#include <QString>

// A copy of what is handed to the outlet threads, for whoever records a group's streams. Every
// call happens in the thread that hands samples over (the relay thread) and must return at
// once: it never waits for a disk or for liblsl. Samples carry exactly the values and stamps
// handed to the outlet.
class PushTap
{
public:
    using StreamId = int;
    static constexpr StreamId noStream = -1;

    virtual ~PushTap() = default;

    // A stream of group appId carries samples from now on, as `description` says. The id
    // names it in the calls below until streamEnded.
    virtual StreamId streamBegan(const QString& appId, const StreamDescription& description) = 0;
    virtual void streamEnded(StreamId stream) = 0;
    // `count` samples of a float stream, as the outlet takes them: its first channel-count
    // values and the stamp of each record.
    virtual void floatsHanded(StreamId stream, const EegEmgSample* records, int count) = 0;
    // One sample of a string stream: its channels' texts and its stamp.
    virtual void textsHanded(StreamId stream, const QStringList& texts, double stamp) = 0;
};
