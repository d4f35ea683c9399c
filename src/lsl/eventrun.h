#pragma once

#include "lsl/lslstreams.h"
#include "lsl/outletrun.h"
#include "lsl/pushtap.h"
#include "lsl/streamdescription.h"

#include <QString>

#include <deque>
#include <memory>
#include <vector>

// One event for the events stream: its two texts and its time stamp on the LSL clock.
struct EventSample {
    QString value;
    QString sender;
    double stamp = 0.0;
};

// The run of a group's events outlet (an OutletRun): one outlet, opened at once, and a bounded
// queue of events. Every event is pushed whether or not a consumer is seen yet: an inlet that
// has just connected may not be counted, and an event must not be lost to that. With a tap, the
// stream is copied where the outlet gets it: each pass's taken events before they are pushed.
class EventRun : public OutletRun, public TapFeeder, public std::enable_shared_from_this<EventRun>
{
public:
    // Events queued and not yet pushed; one more is refused. liblsl takes an event in
    // microseconds, so only a push thread held up inside the library fills it.
    static constexpr int queueBound = 1024;
    // How often the push thread asks liblsl about consumers while no event comes: the library
    // tells nobody when an inlet connects or goes.
    static constexpr std::chrono::milliseconds consumerRefresh{500};

    // `tap`: where the stream is copied (null: nowhere).
    EventRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link, const QString& appId,
             StreamDescription description, std::shared_ptr<PushTapLink> tap);

    // --- the owner's thread -------------------------------------------------------------------
    // Queues one event and wakes the push thread; false (and nothing queued) when queueBound
    // events wait already.
    bool push(EventSample&& sample);

    // --- any thread ----------------------------------------------------------------------------
    // TapFeeder: the fence is passed once the next pass has copied what it took.
    bool requestFence(quint64 fence) override;

private:
    void openOutlets() override;
    bool holdsRecords() const override;
    void takeRecords() override;
    bool pushTaken() override;
    void clearRecords() override;
    void closeOutlets() override;

    const QString m_appId;
    const StreamDescription m_description;
    const std::shared_ptr<PushTapLink> m_tap;
    // Guarded by m_mutex.
    std::deque<EventSample> m_queue;

    // The push thread's own.
    LslStreamInfo m_info = nullptr;
    StreamOutlet m_outlet{m_api};
    PushTap::StreamId m_tapStream = PushTap::noStream; // once the outlet is open
    std::vector<EventSample> m_taken;
};
