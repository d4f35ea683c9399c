#pragma once

#include "lsl/eventrun.h"
#include "lsl/outletowner.h"
#include "lsl/streamdescription.h"

#include <QString>

#include <memory>

struct LslApi;

// The events stream of one application group: two string channels, "event" (what happened)
// and "sender" (the member description of who said so), irregular rate, type "Markers". Name
// and source id come from the application id alone, so a stream closed when its group emptied
// comes back under the same identity and a recovering inlet picks it up again.
StreamDescription eventStreamDescription(const QString& appId);

// One group's events outlet. push() only queues; its run (EventRun) opens the outlet on a push
// thread of its own, announces it, pushes the queued events and watches for consumers, so the
// relay thread never waits inside liblsl. Destruction lets the run go under the outlet runs'
// stop rule: every event queued before still reaches the outlet. Owned by the relay's event
// channel; lives in the relay thread.
class EventOutlet : public OutletOwner
{
    Q_OBJECT
public:
    static constexpr int queueBound = EventRun::queueBound;

    // The events stream of group appId, copied into `tap` where one is given. `api` must
    // outlive the push thread (the process-wide API does).
    EventOutlet(const LslApi& api, const QString& appId, std::shared_ptr<PushTapLink> tap,
                QObject* parent = nullptr);
    ~EventOutlet() override;

    const QString& name() const { return m_name; }
    bool isRunning() const override { return true; }

    // Queues one event; false (and nothing queued) when queueBound events wait already.
    bool push(EventSample sample);

private:
    QString m_name;
    std::shared_ptr<EventRun> m_run;
};
