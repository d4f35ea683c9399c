#pragma once

#include "lsl/deviceinfo.h"
#include "lsl/lslapi.h"
#include "lsl/streamdescription.h"

#include <QString>

// The liblsl stream descriptions of one push-thread run (Markers, EEG). Owns its
// handles and releases them with lsl_destroy_streaminfo. Lives in the push thread.
class StreamInfoSet
{
public:
    explicit StreamInfoSet(const LslApi& api) : m_api(api) {}
    ~StreamInfoSet() { release(); }
    StreamInfoSet(const StreamInfoSet&) = delete;
    StreamInfoSet& operator=(const StreamInfoSet&) = delete;

    void release();

    LslStreamInfo markers = nullptr;
    LslStreamInfo eeg = nullptr;

private:
    const LslApi& m_api;
};

// One open outlet with the channel count and nominal rate of the description it was opened
// from. Closes with lsl_destroy_outlet. Lives in the push thread.
class StreamOutlet
{
public:
    explicit StreamOutlet(const LslApi& api) : m_api(api) {}
    ~StreamOutlet() { close(); }
    StreamOutlet(const StreamOutlet&) = delete;
    StreamOutlet& operator=(const StreamOutlet&) = delete;

    // Opens with chunk size 0 (the library's default chunking), a buffer of 360 (seconds of
    // data, or hundreds of samples for an irregular stream) and the default transport.
    void open(LslStreamInfo info);
    void close();
    bool isOpen() const { return handle != nullptr; }

    LslOutlet handle = nullptr;
    int channelCount = 0;
    double nominalRate = 0.0;

private:
    const LslApi& m_api;
};

// Creates one liblsl description with its metadata tree. On failure returns null and sets
// `error` to the stream name and liblsl's reason.
LslStreamInfo createStreamInfo(const LslApi& api, const StreamDescription& description,
                               QString* error);

// Builds the Markers and EEG (or EMG) descriptions of a device into `infos`. A stream with more channels than a buffered record holds is refused, since its
// pushes would read past the record. On failure `infos` holds nothing and `error` says which
// stream failed and why.
bool buildStreamInfos(const LslApi& api, const DeviceInfo& info, StreamInfoSet& infos,
                      QString* error);
