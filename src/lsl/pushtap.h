#pragma once

#include "lsl/samplerecords.h"
#include "lsl/streamdescription.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <shared_mutex>

// The thread that feeds tapped streams (an outlet run), as its tap reaches it to mark a point in
// what it hands over. Any thread.
class TapFeeder
{
public:
    virtual ~TapFeeder() = default;
    // Asks the feeder to hand over everything it takes from its buffers up to now (its next
    // pass) and then tell its tap fencePassed(fence, this). False when it takes nothing any more
    // (its run is ending), so no such call comes.
    virtual bool requestFence(quint64 fence) = 0;
};

// A copy of what the outlet threads hand to liblsl, for whoever records a group's streams:
// every sample with exactly the values and stamps its outlet gets, the start samples of an
// outlet's opening and samples taken while no consumer listens included (what an inlet connected
// from the opening on gets), and never a record a buffer dropped before its thread took it.
// Calls come from the thread that feeds each stream (the push thread of a device's or a group's
// events outlet), several at once: an implementation is thread-safe, and every call
// returns at once, never waiting for a disk or for liblsl.
class PushTap
{
public:
    using StreamId = int;
    static constexpr StreamId noStream = -1;

    virtual ~PushTap() = default;

    // A stream of group appId carries samples from now on, as `description` says. `lslXml` is
    // its full stream info as liblsl holds it for the opened outlet (the instance's uid,
    // creation time, session, host and ports included: what an inlet receives), or an empty
    // text where liblsl cannot tell. `feeder` is the thread that feeds it when a fence can be
    // asked of it (empty: the caller's own thread, in order with everything else it does). The
    // id names it in the calls below until streamEnded.
    virtual StreamId streamBegan(const QString& appId, const StreamDescription& description,
                                 const QString& lslXml, std::weak_ptr<TapFeeder> feeder) = 0;
    virtual void streamEnded(StreamId stream) = 0;
    // `count` samples of a float stream, one after another in storage, as the outlet takes
    // them: the first channel-count values of each record and its stamp.
    virtual void floatsHanded(StreamId stream, const EegEmgSample* records, int count) = 0;
    // One sample of a string stream: its channels' texts and its stamp.
    virtual void textsHanded(StreamId stream, const QStringList& texts, double stamp) = 0;
    // `feeder` has handed over everything it took before `fence` was asked of it.
    virtual void fencePassed(quint64 fence, TapFeeder* feeder) = 0;
};

// The way from outlet threads to a tap: shared by the tap's owner and every run that copies
// into it, including runs that outlive the owner. Any thread.
class PushTapLink
{
public:
    explicit PushTapLink(PushTap* tap) : m_tap(tap) {}

    // No call reaches the tap once this returns; calls under way end first. Called by the tap's
    // owner before it goes.
    void detach();

    // PushTap's calls, passed on while attached; streamBegan gives noStream once detached.
    PushTap::StreamId streamBegan(const QString& appId, const StreamDescription& description,
                                  const QString& lslXml, std::weak_ptr<TapFeeder> feeder);
    void streamEnded(PushTap::StreamId stream);
    void floatsHanded(PushTap::StreamId stream, const EegEmgSample* records, int count);
    void textsHanded(PushTap::StreamId stream, const QStringList& texts, double stamp);
    void fencePassed(quint64 fence, TapFeeder* feeder);

private:
    std::shared_mutex m_mutex;
    PushTap* m_tap; // guarded by m_mutex; null once detached
};
