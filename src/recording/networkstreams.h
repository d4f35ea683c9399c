#pragma once

#include "recording/networkrule.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Where the streams a recording reads from the network go. Called from the reading threads,
// several at once; every call returns at once.
class NetworkFeed
{
public:
    virtual ~NetworkFeed() = default;
    // The stream is one of the hub's own outlets, which the recording takes from its own copy.
    virtual bool isOwnStream(const ResolvedStream& stream) = 0;
    // A stream's first inlet is open: its header (the inlet's full stream info) goes into the
    // file; the answer is the stream's id there.
    virtual std::uint32_t streamOpened(const QString& name, const QByteArray& headerXml) = 0;
    // A samples chunk of `count` samples stamped first..last; false when the file takes no
    // more (its writer fell behind).
    virtual bool samplesRead(std::uint32_t fileId, QByteArray chunk, int count, double first,
                             double last) = 0;
    // time_correction's offset of the stream's clock, measured at `time` (LSL seconds).
    virtual void offsetMeasured(std::uint32_t fileId, double time, double offset) = 0;
};

// The other programs' LSL streams one recording reads: a resolver thread finds the streams
// that match its predicates (every stream when `everything`), and each stream gets an inlet
// and a thread of its own that takes its samples with the sender's stamps every pull interval,
// encodes them as XDF chunks and measures its clock offset every few seconds. A stream whose inlet lost it is read
// again, into the same stream of the file, once it comes back (continuationKey). Owned by the
// recorder (relay thread); its threads reach only `feed` and their own state.
class NetworkStreams
{
public:
    struct Settings {
        QStringList predicates;
        bool everything = false;
        // How long an inlet may hold samples not yet pulled (liblsl's max_buflen: seconds, or
        // hundreds of samples for an irregular stream): the bound on memory while a disk or
        // this reader lags.
        int inletBufferSeconds = 30;
        // How often a stream's thread takes what its inlet gathered.
        std::chrono::milliseconds pullInterval{250};
        std::chrono::milliseconds offsetInterval{5000};
        std::chrono::milliseconds resolveInterval{500};
    };

    NetworkStreams(const Settings& settings, std::shared_ptr<NetworkFeed> feed);
    // Stops and joins every thread (each within its pull wait and an inlet call's timeout).
    ~NetworkStreams();
    NetworkStreams(const NetworkStreams&) = delete;
    NetworkStreams& operator=(const NetworkStreams&) = delete;

    // Whether liblsl can read streams here at all.
    static bool available();
    // Waits at most `bound` until each predicate matches a stream on the network; the
    // predicates none matched, in their order (empty: all present). `invalid` gets the first
    // predicate liblsl could not read. Blocks: a thread of its own.
    static QStringList missing(const QStringList& predicates, std::chrono::milliseconds bound,
                               QString* invalid);

    // The first predicate liblsl cannot read, or an empty text. Asks the network once, without
    // waiting for answers.
    static QString invalid(const QStringList& predicates);
    // Starts the resolver thread; false when no thread could be started.
    bool start();
    // Every thread stops after a last pull of what its inlet holds; `stopped` runs (on the
    // resolver thread) once all have. Returns at once.
    void requestStop(std::function<void()> stopped);
    // Names of the streams read so far, in the order they were found.
    QStringList names() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_resolver;
};
