#pragma once

#include "recording/xdfformat.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The bounds and intervals one recording's writer keeps.
struct WriterSettings {
    // Bytes handed over and not yet written; one more chunk past it ends the recording: the
    // disk is behind, and memory stays bounded. 64 MiB is 16 s of 16 devices of 64 channels at
    // 1 kHz.
    std::int64_t maxQueuedBytes = 64LL << 20;
    // Free space below this on the recording's disk refuses a start and ends a recording.
    std::int64_t minFreeBytes = 256LL << 20;
    // A boundary chunk (with clock offsets, then a flush to the disk) at least this often, so a
    // file cut short reads up to its last one.
    std::chrono::milliseconds boundaryInterval{10000};
    // Free space is asked at every boundary and after this many bytes written.
    std::int64_t freeSpaceCheckBytes = 16LL << 20;
};

// What a writer reports when its file is open, and when it is finished.
struct WriterEnd {
    QString reason; // empty when it ended because it was asked to
    std::int64_t bytes = 0;
    QMap<std::uint32_t, Xdf::StreamSummary> streams; // by stream id in the file
};

// Queues notices from a writer thread to the recorder's thread; after detach nothing more is
// delivered. Shared by the recorder and its writers. Any thread.
class WriterInbox
{
public:
    explicit WriterInbox(QObject* receiver) : m_receiver(receiver) {}
    void post(std::function<void()> notice);
    void detach();

private:
    std::mutex m_mutex;
    QObject* m_receiver;
};

// One recording's file and the thread that writes it. The recorder's thread encodes chunks and
// hands them over (never waiting for the disk); the writer thread creates the file, writes
// what it is handed in order, puts a boundary in at least every boundaryInterval, watches the
// free space and, at the end, writes every stream's footer. Owned by the recorder (relay
// thread); its thread holds the shared state until it returns.
class RecordingWriter
{
public:
    // How the writer tells the free space of the folder it writes into, and the clock of the
    // clock offsets (LSL seconds). Tests hand in their own.
    struct Environment {
        std::function<std::int64_t(const QString& folder)> freeBytes;
        std::function<double()> clock;
    };
    using OpenedNotice = std::function<void(bool ok, const QString& failure)>;
    using FinishedNotice = std::function<void(const WriterEnd& end)>;

    // Starts the thread, which creates `path` (never over an existing file), its folders and
    // its header; `opened` reports whether it could, `finished` comes last, once the file is
    // closed. Both run through `inbox`. Null when no thread could be started.
    static std::unique_ptr<RecordingWriter> start(const QString& path, const QString& datetime,
                                                  const WriterSettings& settings,
                                                  const Environment& environment,
                                                  std::shared_ptr<WriterInbox> inbox,
                                                  OpenedNotice opened, FinishedNotice finished);
    // Asks the thread to finish and waits for it at most `bound`; a thread still held by its
    // disk is let go (it touches only its own state and a detached inbox).
    ~RecordingWriter();

    // --- recorder's thread ------------------------------------------------------------------
    // A stream header; its footer comes at the end. A stream on the hub's own clock
    // (`ownClock`) gets an offset of 0 with its header, at every boundary and before its footer;
    // another program's stream gets the offsets handed in with addClockOffset.
    bool addStream(std::uint32_t stream, const QByteArray& headerXml, bool ownClock = true);
    // A clock offset of a stream not on the hub's clock, measured at `time` (LSL seconds).
    void addClockOffset(std::uint32_t stream, double time, double offset);
    // A samples chunk of `count` samples stamped first..last. False, and nothing queued, when
    // the queue would pass its bound.
    bool addSamples(std::uint32_t stream, QByteArray chunk, int count, double first,
                    double last);
    // The file ends: queued chunks are written (or dropped when `dropQueued`), then the
    // footers. `reason` is handed back in the end notice.
    void finish(const QString& reason, bool dropQueued);
    // Bytes in the file so far.
    std::int64_t bytesWritten() const;
    // The same count, readable from any thread for as long as the holder keeps it.
    std::shared_ptr<const std::atomic<std::int64_t>> bytesCounter() const;
    // Waits for the thread at most `bound`; true when it is done with the file.
    bool waitFinished(std::chrono::milliseconds bound);
    // How the file ended, once waitFinished said so (the finished notice carries the same).
    WriterEnd result() const;

    struct State;

private:
    explicit RecordingWriter(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// The writer's state shared between the recorder's thread and the writer thread.
struct RecordingWriter::State {
    struct Item {
        QByteArray bytes;
        std::uint32_t stream = 0;
        bool header = false;
        bool offset = false;  // a clock offset: `first` its time, `last` its value
        bool ownClock = true; // of a header: the writer adds the stream's offsets itself
        int count = 0;
        double first = 0.0;
        double last = 0.0;
    };

    QString path;
    QString datetime;
    WriterSettings settings;
    Environment environment;
    std::shared_ptr<WriterInbox> inbox;
    OpenedNotice opened;
    FinishedNotice finished;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;       // guarded by mutex
    std::int64_t queuedBytes = 0; // guarded by mutex
    bool finishing = false;       // guarded by mutex
    bool dropQueued = false;      // guarded by mutex
    QString finishReason;         // guarded by mutex
    bool done = false;            // guarded by mutex: the thread is done with the file
    WriterEnd end;                // guarded by mutex; set before done
    std::condition_variable doneWake;
    std::atomic<std::int64_t> written{0};

    void run();
};
