#pragma once

#include "lsl/lslapi.h"
#include "lsl/pushtap.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;
class StreamOutlet;

// What an outlet run reports to whoever started it, in this order: its thread runs, each stream
// opens, a stream's consumers come and go, its thread finishes. Each notice runs in the
// receiver's thread (see OutletNoticeLink); all four are set.
struct OutletNotices {
    std::function<void()> running;
    std::function<void(const QString& appId, const QString& streamName)> streamOpened;
    std::function<void(const QString& streamName, bool connected)> consumerChanged;
    std::function<void()> finished;
};

// The way back from outlet runs to the object that started them, shared by that object and all
// its runs, including runs it has already let go. Lives as long as its last holder. Any thread.
class OutletNoticeLink
{
public:
    // From here on, notices run `notices` in `receiver`'s thread. Called by the receiver.
    void attach(QObject* receiver, OutletNotices notices);
    // Nothing is posted after this returns; what is queued goes with the receiver. Called by
    // the receiver's destructor.
    void detach();
    // Queues `notice` to the receiver's thread; dropped when no receiver is attached, or when
    // the receiver is gone before it runs. Any thread.
    void post(std::function<void(const OutletNotices&)> notice);

private:
    std::mutex m_mutex;
    QObject* m_receiver = nullptr;
    std::shared_ptr<const OutletNotices> m_notices;
};

// One run of a thread that feeds LSL outlets: the device streams of a bridge (DeviceRun) and
// the events stream of a group (EventRun) are both one. The owner's thread appends records
// and asks for the stop; the push thread (exec) opens the outlets, announces them, pushes what
// is appended and watches their consumers. Shared by the owner (until it lets the run go) and
// the push thread (until the run's end), so a thread held inside liblsl never outlives the
// state it uses. Reports through its link's notices only.
//
// The stop rule: every record appended before requestStop() is pushed to its outlet (when the
// stream's kind pushes it, see pushTaken), outlets that delivered something stay open for
// outletLinger, then they close.
class OutletRun
{
public:
    // How long outlets that delivered data stay open after a stop's last push. liblsl hands a
    // pushed sample to one send thread per consumer, which takes it from its queue and writes
    // it; destroying the outlet shuts those consumers' sockets at once, so a sample not yet
    // taken from the queue is lost. liblsl offers no call that tells when its send queues are
    // empty; a send thread takes its sample within microseconds unless the machine is starved,
    // and the bound keeps a stop short.
    static constexpr std::chrono::milliseconds outletLinger{100};

    virtual ~OutletRun();

    // --- the owner's thread -------------------------------------------------------------------
    // The run leaves once it has pushed what was appended before; a run still opening its
    // outlets opens and announces them first, unless their names are still held by an earlier
    // run's outlets.
    void requestStop();
    // True when the push thread has taken every appended record (or none was appended).
    bool buffersEmpty();

    // --- the push thread ----------------------------------------------------------------------
    void exec();

protected:
    // `consumerRefresh`: while no record arrives, the push thread still asks its open outlets
    // for consumers this often, so a recorder that connects or leaves while nothing is sent is
    // seen.
    OutletRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link,
              std::chrono::milliseconds consumerRefresh);

    // The stream kind's part. With m_mutex held: holdsRecords, takeRecords, clearRecords. In the
    // push thread without it: openOutlets (which may wait on m_wake for what it needs),
    // pushTaken, closeOutlets.
    virtual void openOutlets() = 0;
    virtual bool holdsRecords() const = 0;
    // Moves the appended records to the push thread's side.
    virtual void takeRecords() = 0;
    // Pushes the taken records and lets them go; true when any went to an outlet.
    virtual bool pushTaken() = 0;
    virtual void clearRecords() = 0;
    virtual void closeOutlets() = 0;

    // For openOutlets: holds `names` (OutletNames) for the rest of the run, waiting while an
    // earlier run still holds one; false, holding nothing, when the stop comes first.
    bool claimNames(const QStringList& names);
    // For openOutlets: opens `outlet` from `description` and watches its consumers; returns the
    // stream's name.
    QString openWatched(StreamOutlet& outlet, LslStreamInfo description);
    // For openOutlets: tells the owner that stream `name` of group appId is open.
    void announce(const QString& appId, const QString& name);
    // Both at once.
    void openAndAnnounce(const QString& appId, StreamOutlet& outlet, LslStreamInfo description)
    {
        announce(appId, openWatched(outlet, description));
    }
    // Whether the outlet had a consumer when the push thread last asked (this pass).
    bool hasConsumer(const StreamOutlet& outlet) const;
    // For the owner's appends: wakes the push thread. Call after releasing m_mutex.
    void wake() { m_wake.notify_one(); }
    // For a run that feeds a tap (TapFeeder::requestFence): queues `fence` and wakes the push
    // thread, whose next pass takes it with the records; false, adding nothing, once the thread
    // has left its loop.
    bool queueFence(quint64 fence);
    // For pushTaken, once the pass's records are copied: tells `tap` that `feeder` has passed
    // every fence this pass took.
    void passTakenFences(PushTapLink& tap, TapFeeder* feeder) const;

    const LslApi& m_api;
    // Guards the records and everything below it in subclasses. Never held across a liblsl
    // call or a log line.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false; // guarded by m_mutex
    // Guarded by m_mutex: the push thread has left its loop; nothing appended is taken from here
    // on.
    bool m_leaving = false;

private:
    std::vector<quint64> m_fences;      // guarded by m_mutex: asked for since the last pass
    std::vector<quint64> m_takenFences; // the push thread's: this pass's
    // Whether an open outlet has a consumer, asked once per pass, and the last answer.
    struct ConsumerWatch {
        const StreamOutlet* outlet = nullptr;
        QString name;
        bool consumer = false;
    };
    void refreshConsumers();

    const std::shared_ptr<OutletNoticeLink> m_link;
    const std::chrono::milliseconds m_consumerRefresh;
    std::atomic<bool> m_stopRequested{false}; // m_stop, for the wait on the outlet names
    // The push thread's own.
    std::vector<ConsumerWatch> m_watches;
    QStringList m_names;
};
