#pragma once

#include "lsl/lslapi.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>

// liblsl entry points for the bridge tests: the real library underneath, with consumers always
// present and every float push recorded, outlets counted, and a gate that can hold a push
// inside "liblsl" for as long as a test wants. One process-wide state; tests reset it.
namespace FakeLsl {

struct Push {
    QList<float> values; // the outlet's channel count per sample
    double stamp = 0.0;
    int pushthrough = 0;
    int call = 0; // which liblsl call carried it
};

struct State {
    QMutex mutex;
    QList<Push> pushes; // every float push, the zero sample of a stream's opening included
    QStringList texts;  // every string push of gatedStrings() and tapped(), channels joined by "|"
    QList<double> textStamps; // tapped()'s, one per text
    int calls = 0;
    int channels = 0; // of the float outlets the test opens (one device at a time)
    std::atomic<int> opened{0};
    std::atomic<int> destroyed{0};
    // What switchable()'s have-consumers answers, and how often it was asked.
    std::atomic<int> consumers{1};
    std::atomic<int> questions{0};

    // The gate: while closed, a chunk push waits inside the fake library.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateClosed = false;
    int held = 0; // pushes waiting at the gate now

    void reset()
    {
        QMutexLocker locker(&mutex);
        pushes.clear();
        texts.clear();
        textStamps.clear();
        calls = 0;
        opened = 0;
        destroyed = 0;
        consumers = 1;
        questions = 0;
    }
    void closeGate()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateClosed = true;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateClosed = false;
        gateChanged.notify_all();
    }
    int heldAtGate()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        return held;
    }
};

inline State& state()
{
    static State* s = new State; // outlives threads still held at the gate at exit
    return *s;
}

inline const LslApi& real()
{
    return lslApi();
}

inline int32_t alwaysConsumers(LslOutlet)
{
    return 1;
}

inline LslOutlet countedOpen(LslStreamInfo info, int32_t chunk, int32_t buffered, int32_t options)
{
    ++state().opened;
    return real().createOutletEx(info, chunk, buffered, options);
}

inline void countedDestroy(LslOutlet outlet)
{
    ++state().destroyed;
    real().destroyOutlet(outlet);
}

inline void record(LslOutlet outlet, const float* data, int samples, const double* stamps,
                   int32_t pushthrough, bool lastOnly)
{
    Q_UNUSED(outlet)
    QMutexLocker locker(&state().mutex);
    const int channels = state().channels;
    const int call = ++state().calls;
    for (int i = 0; i < samples; ++i) {
        Push push;
        for (int c = 0; c < channels; ++c)
            push.values << data[i * channels + c];
        push.stamp = stamps[i];
        push.pushthrough = (!lastOnly || i == samples - 1) ? pushthrough : 0;
        push.call = call;
        state().pushes << push;
    }
}

inline int32_t recordSample(LslOutlet outlet, const float* data, double stamp, int32_t through)
{
    record(outlet, data, 1, &stamp, through, false);
    return 0;
}

inline int32_t recordChunk(LslOutlet outlet, const float* data, unsigned long elements,
                           const double* stamps, int32_t through)
{
    const int channels = state().channels;
    record(outlet, data, channels > 0 ? int(elements / unsigned(channels)) : 0, stamps, through,
           true);
    return 0;
}

inline int32_t gatedChunk(LslOutlet outlet, const float* data, unsigned long elements,
                          const double* stamps, int32_t through)
{
    State& s = state();
    {
        std::unique_lock<std::mutex> lock(s.gateMutex);
        ++s.held;
        s.gateChanged.wait(lock, [&s] { return !s.gateClosed; });
        --s.held;
    }
    return recordChunk(outlet, data, elements, stamps, through);
}

// Consumers always there; pushes recorded, as chunks or (without the chunk functions) one
// sample at a time; outlets counted.
inline const LslApi& recording(bool chunks)
{
    static const LslApi withChunks = [] {
        LslApi api = real();
        api.haveConsumers = &alwaysConsumers;
        api.pushChunkFtnp = &recordChunk;
        api.pushSampleFtp = &recordSample;
        api.createOutletEx = &countedOpen;
        api.destroyOutlet = &countedDestroy;
        return api;
    }();
    static const LslApi withoutChunks = [] {
        LslApi api = withChunks;
        api.pushChunkFtnp = nullptr;
        return api;
    }();
    return chunks ? withChunks : withoutChunks;
}

inline void passGate()
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.gateMutex);
    ++s.held;
    s.gateChanged.wait(lock, [&s] { return !s.gateClosed; });
    --s.held;
}

// A string sample of `channels` texts, recorded after it passed the gate.
inline void recordTexts(const char** data, const uint32_t* lengths, int channels)
{
    passGate();
    QStringList parts;
    for (int c = 0; c < channels; ++c)
        parts << QString::fromUtf8(data[c], int(lengths[c]));
    QMutexLocker locker(&state().mutex);
    state().texts << parts.join(QLatin1Char('|'));
}

// As recording(true), with every chunk push passing the gate.
inline const LslApi& gated()
{
    static const LslApi api = [] {
        LslApi gatedApi = recording(true);
        gatedApi.pushChunkFtnp = &gatedChunk;
        return gatedApi;
    }();
    return api;
}

// The events outlet's pushes (two-string samples) pass the gate and are recorded; outlets
// counted.
inline int32_t gatedEventSample(LslOutlet, const char** data, const uint32_t* lengths, double,
                                int32_t)
{
    recordTexts(data, lengths, 2);
    return 0;
}

inline const LslApi& gatedStrings()
{
    static const LslApi api = [] {
        LslApi stringsApi = recording(true);
        stringsApi.pushSampleBuftp = &gatedEventSample;
        return stringsApi;
    }();
    return api;
}

// A one-string sample (the Markers stream's), recorded with its stamp.
inline int32_t recordMarker(LslOutlet, const char** data, const uint32_t* lengths, double stamp,
                            int32_t)
{
    QMutexLocker locker(&state().mutex);
    state().texts << QString::fromUtf8(data[0], int(lengths[0]));
    state().textStamps << stamp;
    return 0;
}

inline int32_t askedConsumers(LslOutlet)
{
    ++state().questions;
    return state().consumers.load();
}

// As recording(true), with consumers present as the test sets them.
inline const LslApi& switchable()
{
    static const LslApi api = [] {
        LslApi switchableApi = recording(true);
        switchableApi.haveConsumers = &askedConsumers;
        return switchableApi;
    }();
    return api;
}

// As gated(), with consumers present as the test sets them and every marker recorded (one
// sample at a time: no string chunk function).
inline const LslApi& tapped()
{
    static const LslApi api = [] {
        LslApi tappedApi = gated();
        tappedApi.haveConsumers = &askedConsumers;
        tappedApi.pushSampleBuftp = &recordMarker;
        tappedApi.pushChunkBuftnp = nullptr;
        return tappedApi;
    }();
    return api;
}

// Real liblsl with outlets counted.
inline const LslApi& counted()
{
    static const LslApi api = [] {
        LslApi countedApi = real();
        countedApi.createOutletEx = &countedOpen;
        countedApi.destroyOutlet = &countedDestroy;
        return countedApi;
    }();
    return api;
}

} // namespace FakeLsl
