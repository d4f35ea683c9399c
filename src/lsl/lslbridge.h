#pragma once

#include "lsl/deviceinfo.h"
#include "lsl/pushrun.h"
#include "lsl/pushtap.h"
#include "lsl/sampleblock.h"
#include "lsl/samplerecords.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

struct LslApi;

// LSL bridge of one streaming device. Takes the decoded samples of its data controller
// (SampleSink, in the controller's thread) into the bounded buffers of the current run, whose
// push thread publishes them as LSL streams. Start, update and stop are requests that return at
// once; the push thread's notices come back as the signals, delivered in this object's thread.
// Owned by its data controller; lives in the relay thread.
class LslBridge : public QObject, public SampleSink
{
    Q_OBJECT
public:
    // A buffer that reaches this many records drops its oldest one.
    static constexpr int bufferBound = PushRun::bufferBound;

    explicit LslBridge(QObject* parent = nullptr);
    // Uses the given liblsl entry points instead of the process-wide ones; `api` must outlive
    // every push thread of this bridge.
    explicit LslBridge(const LslApi& api, QObject* parent = nullptr);
    // Stops the current run, if any, without waiting for its thread.
    ~LslBridge() override;

    // Starts a run with `info` unless one is running (which keeps its description). False
    // only when no thread could be started.
    bool start(const DeviceInfo& info);
    // Replaces the running run's description (open streams keep theirs; a run still waiting
    // for channels uses it), or starts a run with it.
    bool startOrUpdate(const DeviceInfo& info);
    // Lets the current run go: it leaves at its push thread's next wake-up and drops what it
    // still holds. Samples are refused from here on until the next start.
    void close();
    // A run is current, so samples are taken.
    bool isRunning() const { return bool(m_run); }

    // The EEG samples and markers of one decoder call, pushed with the block's stamps; an
    // unstamped block's sample at time 0.0 anchors the bridge's own time base to the LSL clock,
    // also while no run is current, and its records are stamped base + time.
    void takeBlock(const SampleBlock& block) override;
    // One inertial sample, stamped against the bridge's time base; only kind 1 is taken.
    void takeImuSample(int kind, double time, const double* values, int count);

    // True when the push thread has taken every buffered record (or none was buffered).
    bool buffersEmpty() const;
    // True while the current run's push thread waits for a channel count (for tests).
    bool waitsForChannels() const { return m_run && m_run->waitsForChannels(); }
    // Seconds of the LSL clock (liblsl's own, or the same kind of steady clock where liblsl is
    // missing and no stream exists); what stamps are measured on. Any thread.
    double clock() const;

    // Where a copy of every sample and marker handed to a run goes from the next block on (the
    // recorder); null for none. The tap must outlive the bridge or be replaced first.
    void setPushTap(PushTap* tap);

    // How often the push thread of a later run asks for consumers while no sample arrives
    // (PushRun::consumerRefresh unless changed).
    void setIdleConsumerRefresh(std::chrono::milliseconds interval) { m_idleConsumerRefresh = interval; }

Q_SIGNALS:
    void pushThreadRunning();
    // Once per outlet the current or an earlier run opened, in the order they opened.
    void streamOpened(const QString& appId, const QString& streamName);
    // An open stream gained its first consumer or lost its last one, as the push thread saw
    // it on a pass (passes happen while samples arrive, and about once a second while none
    // do); a stream that closes with a consumer reports it gone.
    void consumerChanged(const QString& streamName, bool connected);
    void pushThreadFinished();

private:
    // The run's streams as the tap knows them: told at the run's first block, with the
    // description its outlets open from, and ended with the run.
    void beginTapStreams();
    void endTapStreams();

    const LslApi* m_api;
    std::shared_ptr<PushNoticeLink> m_link;
    std::shared_ptr<PushRun> m_run;
    std::chrono::milliseconds m_idleConsumerRefresh = PushRun::consumerRefresh;
    // Channel counts of the current run's description: a record holds this many values
    // whatever the decoder sends.
    int m_eegChannels = 0;
    int m_imuChannels = 0;
    // LSL clock seconds to which the times of unstamped samples are added.
    double m_timeBase = 0.0;
    std::vector<EegSample> m_eegRecords;
    std::vector<MarkerSample> m_markerRecords;
    PushTap* m_tap = nullptr; // not owned
    DeviceInfo m_runInfo;     // the current run's latest description
    PushTap::StreamId m_tapEeg = PushTap::noStream;
    PushTap::StreamId m_tapMarkers = PushTap::noStream;
};
