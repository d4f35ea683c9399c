#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// liblsl is loaded at run time and called through its C API; these are our own declarations of
// the few functions the bridge uses. Handles are opaque pointers, enums travel as int32.
struct LslStreamInfoTag;
struct LslOutletTag;
struct LslXmlTag;
struct LslInletTag;
struct LslResolverTag;
using LslStreamInfo = LslStreamInfoTag*;
using LslOutlet = LslOutletTag*;
using LslXml = LslXmlTag*;
using LslInlet = LslInletTag*;
using LslResolver = LslResolverTag*;

namespace LslFormat {
inline constexpr int32_t Float32 = 1;
inline constexpr int32_t Double64 = 2;
inline constexpr int32_t String = 3;
inline constexpr int32_t Int32 = 4;
inline constexpr int32_t Int16 = 5;
inline constexpr int32_t Int8 = 6;
inline constexpr int32_t Int64 = 7;
} // namespace LslFormat

// liblsl's error codes (the `ec` out-parameter of inlet calls).
namespace LslError {
inline constexpr int32_t None = 0;
inline constexpr int32_t Timeout = -1;
inline constexpr int32_t Lost = -2;
} // namespace LslError

// The resolved liblsl entry points. `available` is true only when every function the bridge
// needs was found; then every pointer below is set except the optional ones marked so. The
// process-wide instance (lslApi()) is made once and then only read, from any thread.
struct LslApi {
    bool available = false;
    QString libraryPath;  // the file the functions came from
    int libraryVersion = 0; // lsl_library_version(): major * 100 + minor
    QString failure;      // why `available` is false

    LslStreamInfo (*createStreamInfo)(const char* name, const char* type, int32_t channelCount,
                                      double nominalRate, int32_t format,
                                      const char* sourceId) = nullptr;
    void (*destroyStreamInfo)(LslStreamInfo info) = nullptr;
    const char* (*lastError)() = nullptr; // optional: older libraries lack it
    LslXml (*getDesc)(LslStreamInfo info) = nullptr;
    LslXml (*appendChild)(LslXml element, const char* name) = nullptr;
    LslXml (*appendChildValue)(LslXml element, const char* name, const char* value) = nullptr;
    int32_t (*getChannelCount)(LslStreamInfo info) = nullptr;
    double (*getNominalRate)(LslStreamInfo info) = nullptr;
    const char* (*getName)(LslStreamInfo info) = nullptr;
    LslOutlet (*createOutletEx)(LslStreamInfo info, int32_t chunkSize, int32_t maxBuffered,
                                int32_t transportOptions) = nullptr; // optional: liblsl >= 1.16
    LslOutlet (*createOutlet)(LslStreamInfo info, int32_t chunkSize,
                              int32_t maxBuffered) = nullptr;
    void (*destroyOutlet)(LslOutlet outlet) = nullptr;
    double (*localClock)() = nullptr;
    int32_t (*haveConsumers)(LslOutlet outlet) = nullptr;
    int32_t (*pushSampleFtp)(LslOutlet outlet, const float* data, double timestamp,
                             int32_t pushthrough) = nullptr;
    int32_t (*pushSampleBuftp)(LslOutlet outlet, const char** data, const uint32_t* lengths,
                               double timestamp, int32_t pushthrough) = nullptr;
    // optional: where missing, chunks go out one sample at a time
    int32_t (*pushChunkFtnp)(LslOutlet outlet, const float* data, unsigned long dataElements,
                             const double* timestamps, int32_t pushthrough) = nullptr;
    int32_t (*pushChunkBuftnp)(LslOutlet outlet, const char** data, const uint32_t* lengths,
                               unsigned long dataElements, const double* timestamps,
                               int32_t pushthrough) = nullptr;
    int32_t (*libraryVersionFn)() = nullptr;
    char* (*getXml)(LslStreamInfo info) = nullptr;    // optional: headers, diagnostics, tests
    LslStreamInfo (*getInfo)(LslOutlet outlet) = nullptr; // optional: an outlet's own info
    void (*destroyString)(char* text) = nullptr;      // optional: releases getXml's text

    // Optional, all or none: reading other programs' streams for a recording
    // (canReadStreams()).
    int32_t (*resolveByPred)(LslStreamInfo* buffer, uint32_t bufferElements,
                             const char* predicate, int32_t minimum, double timeout) = nullptr;
    LslResolver (*createContinuousResolver)(double forgetAfter) = nullptr;
    LslResolver (*createContinuousResolverByPred)(const char* predicate,
                                                  double forgetAfter) = nullptr;
    int32_t (*resolverResults)(LslResolver resolver, LslStreamInfo* buffer,
                               uint32_t bufferElements) = nullptr;
    void (*destroyContinuousResolver)(LslResolver resolver) = nullptr;
    LslInlet (*createInlet)(LslStreamInfo info, int32_t maxBuflen, int32_t maxChunklen,
                            int32_t recover) = nullptr;
    void (*destroyInlet)(LslInlet inlet) = nullptr;
    LslStreamInfo (*getFullInfo)(LslInlet inlet, double timeout, int32_t* ec) = nullptr;
    void (*openStream)(LslInlet inlet, double timeout, int32_t* ec) = nullptr;
    double (*timeCorrection)(LslInlet inlet, double timeout, int32_t* ec) = nullptr;
    unsigned long (*pullChunkF)(LslInlet, float*, double*, unsigned long, unsigned long, double,
                                int32_t*) = nullptr;
    unsigned long (*pullChunkD)(LslInlet, double*, double*, unsigned long, unsigned long, double,
                                int32_t*) = nullptr;
    unsigned long (*pullChunkL)(LslInlet, int64_t*, double*, unsigned long, unsigned long,
                                double, int32_t*) = nullptr;
    unsigned long (*pullChunkI)(LslInlet, int32_t*, double*, unsigned long, unsigned long,
                                double, int32_t*) = nullptr;
    unsigned long (*pullChunkS)(LslInlet, int16_t*, double*, unsigned long, unsigned long,
                                double, int32_t*) = nullptr;
    unsigned long (*pullChunkC)(LslInlet, char*, double*, unsigned long, unsigned long, double,
                                int32_t*) = nullptr;
    unsigned long (*pullChunkBuf)(LslInlet, char**, uint32_t*, double*, unsigned long,
                                  unsigned long, double, int32_t*) = nullptr;
    int32_t (*getChannelFormat)(LslStreamInfo info) = nullptr;
    const char* (*getType)(LslStreamInfo info) = nullptr;
    const char* (*getSourceId)(LslStreamInfo info) = nullptr;
    const char* (*getUid)(LslStreamInfo info) = nullptr;
    const char* (*getHostname)(LslStreamInfo info) = nullptr;

    // Whether every function that reading other programs' streams needs was found.
    bool canReadStreams() const;

    // lsl_create_outlet_ex(info, chunkSize, maxBuffered, 0) where the library has it, else
    // lsl_create_outlet(info, chunkSize, maxBuffered), which behaves the same with default
    // transport options.
    LslOutlet openOutlet(LslStreamInfo info, int32_t chunkSize, int32_t maxBuffered) const;
    // `samples` float samples of `channels` values each, every one with its own time stamp:
    // lsl_push_chunk_ftnp where the library has it, else one lsl_push_sample_ftp per sample with
    // pushthrough on the last, which is what the chunk call does inside.
    void pushFloatChunk(LslOutlet outlet, const float* data, int channels, int samples,
                        const double* timestamps, int32_t pushthrough) const;
    // The same for one-channel string samples (lsl_push_chunk_buftnp or lsl_push_sample_buftp).
    void pushStringChunk(LslOutlet outlet, const char** data, const uint32_t* lengths,
                         int samples, const double* timestamps, int32_t pushthrough) const;
    // lsl_last_error(), or a fixed text where the library cannot tell.
    QString lastErrorText() const;
    // The LSL clock in seconds; without liblsl the same kind of clock (steady, since an
    // arbitrary start), so the bridge's log lines and time base still make sense.
    double clock() const;
    // The full XML of a description (lsl_get_xml), or an empty text where unavailable.
    QString xml(LslStreamInfo info) const;
    // The full XML of an open outlet's stream as liblsl holds it (lsl_get_info, then
    // lsl_get_xml): the description with the instance's uid, creation time, session, host and
    // ports, which is what an inlet receives. Empty where unavailable.
    QString outletXml(LslOutlet outlet) const;
};

// Fills the entry points from `resolve` (symbol name -> address or null). The result is
// available when every required function was found; otherwise `failure` names the missing ones.
// Does not call into the library.
LslApi resolveLslApi(const std::function<void*(const char*)>& resolve);

// Where liblsl is looked for, in order: beside the executable first, then the installed hub's
// private library folder, then the system names.
QStringList lslLibraryCandidates(const QString& exeDir);

// Loads the first candidate that gives a complete API and reads its version. The libraries are
// never unloaded. On failure, `failure` says what was tried and why each failed.
LslApi loadLslApi(const QStringList& candidates);

// The one line that says whether LSL streaming is on (library path and version) or off (why).
QString lslStatusText(const LslApi& api);

// The process-wide API, loaded on first use (thread-safe) from lslLibraryCandidates(getExeDir()).
const LslApi& lslApi();

// Logs lslStatusText of the process-wide API, the first time only; main calls it at start-up
// so the log tells early whether LSL streaming is on.
void reportLslStatus();
