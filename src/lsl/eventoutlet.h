#pragma once

#include "lsl/streamdescription.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

struct LslApi;
class EventRun;

// The events stream of one application group: two string channels, "event" (what happened)
// and "sender" (the member description of who said so), irregular rate, type "Markers". Name
// and source id come from the application id alone, so a stream closed when its group emptied
// comes back under the same identity and a recovering inlet picks it up again.
StreamDescription eventStreamDescription(const QString& appId);

// One event for the stream: its two texts and its time stamp on the LSL clock.
struct EventSample {
    QString value;
    QString sender;
    double stamp = 0.0;
};

// One group's events outlet. push() only queues; a thread of its own opens the outlet,
// announces it (opened), pushes the queued events and watches for consumers, so the relay
// thread never waits inside liblsl. Destruction lets that thread go: it closes the outlet on
// its own and drops what is still queued. Owned by the relay's event channel; lives in the
// relay thread.
class EventOutlet : public QObject
{
    Q_OBJECT
public:
    // Events queued and not yet pushed; one more is refused. liblsl takes an event in
    // microseconds, so only a push thread held up inside the library fills it.
    static constexpr int queueBound = 1024;
    // How often the push thread asks liblsl about consumers while no event comes: the library
    // tells nobody when an inlet connects or goes.
    static constexpr std::chrono::milliseconds consumerCheck{500};

    // `api` must outlive the push thread (the process-wide API does).
    EventOutlet(const LslApi& api, const StreamDescription& description,
                QObject* parent = nullptr);
    ~EventOutlet() override;

    const QString& name() const { return m_name; }

    // Queues one event; false (and nothing queued) when queueBound events wait already.
    bool push(EventSample sample);

Q_SIGNALS:
    // The outlet is open under this name.
    void opened(const QString& streamName);
    // The outlet gained its first consumer or lost its last; one that closes with a consumer
    // reports it gone.
    void consumerChanged(const QString& streamName, bool connected);

private:
    QString m_name;
    std::shared_ptr<EventRun> m_run;
};
