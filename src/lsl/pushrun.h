#pragma once

#include "lsl/boundedfifo.h"
#include "lsl/deviceinfo.h"
#include "lsl/samplerecords.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
struct LslApi;

// What a push run reports to whoever started it, in this order: its thread runs, each stream
// opens, a stream's consumers come and go, its thread finishes. Each notice runs in the
// receiver's thread (see PushNoticeLink); all four are set.
struct PushNotices {
    std::function<void()> running;
    std::function<void(const QString& appId, const QString& streamName)> streamOpened;
    std::function<void(const QString& streamName, bool connected)> consumerChanged;
    std::function<void()> finished;
};

// The way back from push runs to the object that started them, shared by that object and all
// its runs, including runs it has already let go. Lives as long as its last holder. Any thread.
class PushNoticeLink
{
public:
    // From here on, notices run `notices` in `receiver`'s thread. Called by the receiver.
    void attach(QObject* receiver, PushNotices notices);
    // Nothing is posted after this returns; what is queued goes with the receiver. Called by
    // the receiver's destructor.
    void detach();
    // Queues `notice` to the receiver's thread; dropped when no receiver is attached, or when
    // the receiver is gone before it runs. Any thread.
    void post(std::function<void(const PushNotices&)> notice);

private:
    std::mutex m_mutex;
    QObject* m_receiver = nullptr;
    std::shared_ptr<const PushNotices> m_notices;
};

// One run of a bridge's push thread: the bridge's description for this run, the three bounded
// buffers and the wake-up condition. Shared by the bridge that started it (relay thread, until
// it stops the run) and the push thread (until the run's end), so a thread held inside liblsl
// never outlives the state it uses. Reports through its link's notices only: it knows nothing
// of the bridge.
class PushRun
{
public:
    static constexpr int bufferBound = 32000;
    // While no record arrives, the push thread still asks its open outlets for consumers this
    // often, so a recorder that connects or leaves while the device sends nothing is seen.
    static constexpr std::chrono::milliseconds consumerRefresh{1000};

    PushRun(const LslApi& api, std::shared_ptr<PushNoticeLink> link, const DeviceInfo& info,
            std::chrono::milliseconds idleConsumerRefresh = consumerRefresh);

    // --- the server's thread ----------------------------------------------------------------
    void update(const DeviceInfo& info);
    // The run leaves at its next wake-up; a run still waiting for channels first opens and
    // announces its streams, unless their names are still held by an earlier run's outlets.
    void requestStop();
    // Each append wakes the push thread. They return how many oldest records the bound
    // dropped.
    int appendEeg(std::vector<EegSample>& records);
    int appendImu(ImuSample&& record);
    int appendMarkers(std::vector<MarkerSample>& records);
    // True when the push thread has taken every buffered record (or none was buffered).
    bool buffersEmpty();
    // True while the push thread waits for a description with channels and the one it would
    // read has none (for tests: the run is held back, not slow).
    bool waitsForChannels();

    // --- the push thread ----------------------------------------------------------------------
    void exec();

private:
    template <typename Record>
    int append(BoundedFifo<Record>& buffer, Record* records, std::size_t count);
    bool waitForChannels(DeviceInfo* info);
    void clearBuffers();

    const LslApi& m_api;
    const std::shared_ptr<PushNoticeLink> m_link;
    const std::chrono::milliseconds m_idleConsumerRefresh;

    // Guards everything below it. Never held across a liblsl call or a log line.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    DeviceInfo m_info;
    bool m_stop = false;
    bool m_waitingForChannels = false; // the push thread is inside waitForChannels()
    std::atomic<bool> m_stopRequested{false}; // m_stop, for the wait on the outlet names
    BoundedFifo<EegSample> m_eeg{bufferBound};
    BoundedFifo<ImuSample> m_imu{bufferBound};
    BoundedFifo<MarkerSample> m_markers{bufferBound};
};
