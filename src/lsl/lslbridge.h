#pragma once

#include "lsl/devicerun.h"
#include "lsl/deviceinfo.h"
#include "lsl/outletowner.h"
#include "lsl/pushtap.h"
#include "lsl/sampleblock.h"
#include "lsl/samplerecords.h"

#include <QString>

#include <memory>
#include <vector>

struct LslApi;

// LSL bridge of one streaming device. Takes the decoded samples of its data controller
// (SampleSink, in the controller's thread) into the bounded buffers of the current run
// (DeviceRun), whose push thread publishes them as LSL streams. Start, update and stop are
// requests that return at once; the push thread's notices come back as the OutletOwner
// signals, delivered in this object's thread. Made by the native data channel and handed to
// the data controller, which owns it; lives in the relay thread.
class LslBridge : public OutletOwner, public SampleSink
{
    Q_OBJECT
public:
    // A buffer that reaches this many records drops its oldest one.
    static constexpr int bufferBound = DeviceRun::bufferBound;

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
    // Lets the current run go: it still pushes what it took (OutletRun's stop rule) and then
    // closes its outlets on its own. Samples are refused from here on until the next start.
    void close();
    // A run is current, so samples are taken.
    bool isRunning() const override { return bool(m_run); }

    // The EEG (or EMG) samples and markers of one decoder call, pushed with the block's own
    // stamps.
    void takeBlock(const SampleBlock& block) override;

    // True when the push thread has taken every buffered record (or none was buffered).
    bool buffersEmpty() const;
    // True while the current run's push thread waits for a channel count (for tests).
    bool waitsForChannels() const { return m_run && m_run->waitsForChannels(); }
    // Seconds of the LSL clock (liblsl's own, or the same kind of steady clock where liblsl is
    // missing and no stream exists); what stamps are measured on. Any thread.
    double clock() const;

    // Where the runs started from now on copy what they hand to their outlets (the recorder);
    // null for nowhere.
    void setPushTap(std::shared_ptr<PushTapLink> tap) { m_tap = std::move(tap); }

    // How often the push thread of a later run asks for consumers while no sample arrives
    // (DeviceRun::consumerRefresh unless changed).
    void setIdleConsumerRefresh(std::chrono::milliseconds interval) { m_idleConsumerRefresh = interval; }

private:
    const LslApi* m_api;
    std::shared_ptr<DeviceRun> m_run;
    std::chrono::milliseconds m_idleConsumerRefresh = DeviceRun::consumerRefresh;
    // Channel counts of the current run's description: a record holds this many values
    // whatever the decoder sends.
    int m_eegChannels = 0;
    std::vector<EegEmgSample> m_eegRecords;
    std::vector<MarkerSample> m_markerRecords;
    std::shared_ptr<PushTapLink> m_tap;
};
