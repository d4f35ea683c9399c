#pragma once

#include "lsl/lslstreams.h"
#include "lsl/outletrun.h"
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
// has just connected may not be counted, and an event must not be lost to that.
class EventRun : public OutletRun
{
public:
    // Events queued and not yet pushed; one more is refused. liblsl takes an event in
    // microseconds, so only a push thread held up inside the library fills it.
    static constexpr int queueBound = 1024;
    // How often the push thread asks liblsl about consumers while no event comes: the library
    // tells nobody when an inlet connects or goes.
    static constexpr std::chrono::milliseconds consumerRefresh{500};

    EventRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link, const QString& appId,
             StreamDescription description);

    // --- the owner's thread -------------------------------------------------------------------
    // Queues one event and wakes the push thread; false (and nothing queued) when queueBound
    // events wait already.
    bool push(EventSample&& sample);

private:
    void openOutlets() override;
    bool holdsRecords() const override;
    void takeRecords() override;
    bool pushTaken() override;
    void clearRecords() override;
    void closeOutlets() override;

    const QString m_appId;
    const StreamDescription m_description;
    std::deque<EventSample> m_queue; // guarded by m_mutex

    // The push thread's own.
    LslStreamInfo m_info = nullptr;
    StreamOutlet m_outlet{m_api};
    std::vector<EventSample> m_taken;
};
