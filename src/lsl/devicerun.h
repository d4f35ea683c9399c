#pragma once

#include "lsl/boundedfifo.h"
#include "lsl/deviceinfo.h"
#include "lsl/lslstreams.h"
#include "lsl/outletrun.h"
#include "lsl/pushtap.h"
#include "lsl/samplerecords.h"

#include <chrono>
#include <memory>
#include <vector>

// One run of a bridge's push thread (an OutletRun): the device's EEG (or EMG) and Markers
// outlets, the description for this run and the two bounded buffers. The
// streams open once the description has channels; records go out as one chunk per outlet and
// pass, and only while the outlet has a consumer, so an unobserved stream never fills its
// buffer. With a tap, the EEG and Markers streams are copied where the outlets get them: their
// start samples as they are pushed, then each pass's taken records before they are pushed (with a
// consumer or without), so a copy holds what an inlet connected from the opening on gets.
class DeviceRun : public OutletRun, public TapFeeder, public std::enable_shared_from_this<DeviceRun>
{
public:
    static constexpr int bufferBound = 32000;
    static constexpr std::chrono::milliseconds consumerRefresh{1000};

    // `tap`: where the streams are copied (null: nowhere).
    DeviceRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link, const DeviceInfo& info,
              std::shared_ptr<PushTapLink> tap,
              std::chrono::milliseconds idleConsumerRefresh = consumerRefresh);

    // --- the owner's thread -------------------------------------------------------------------
    void update(const DeviceInfo& info);
    // Each append wakes the push thread. They return how many oldest records the bound
    // dropped.
    int appendEeg(std::vector<EegEmgSample>& records);
    int appendMarkers(std::vector<MarkerSample>& records);
    // True while the push thread waits for a description with channels and the one it would
    // read has none (for tests: the run is held back, not slow).
    bool waitsForChannels();

    // --- any thread ----------------------------------------------------------------------------
    // TapFeeder: the fence is passed once the next pass has copied what it took.
    bool requestFence(quint64 fence) override;

private:
    template <typename Record>
    int append(BoundedFifo<Record>& buffer, Record* records, std::size_t count);
    bool waitForChannels(DeviceInfo* info);

    void openOutlets() override;
    bool holdsRecords() const override;
    void takeRecords() override;
    bool pushTaken() override;
    void clearRecords() override;
    void closeOutlets() override;
    // Hands the taken records to the tap, then the fences of this pass.
    void copyTaken();

    const std::shared_ptr<PushTapLink> m_tap;

    // Guarded by m_mutex.
    DeviceInfo m_info;
    bool m_waitingForChannels = false; // the push thread is inside waitForChannels()
    BoundedFifo<EegEmgSample> m_eeg{bufferBound};
    BoundedFifo<MarkerSample> m_markers{bufferBound};

    // The push thread's own. Each pass takes everything buffered by swapping in these buffers,
    // emptied by the last pass.
    StreamInfoSet m_infos{m_api};
    StreamOutlet m_eegOutlet{m_api};
    StreamOutlet m_markerOutlet{m_api};
    BoundedFifo<EegEmgSample> m_takenEeg{bufferBound};
    BoundedFifo<MarkerSample> m_takenMarkers{bufferBound};
    // The streams' ids with the tap, once their outlets are open.
    PushTap::StreamId m_tapEeg = PushTap::noStream;
    PushTap::StreamId m_tapMarkers = PushTap::noStream;
    // Scratch of one pass: the taken records packed as liblsl wants them.
    std::vector<float> m_values;
    std::vector<double> m_stamps;
    std::vector<QByteArray> m_texts;
    std::vector<const char*> m_pointers;
    std::vector<uint32_t> m_lengths;
};
