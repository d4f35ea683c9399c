#pragma once

#include "lsl/pushtap.h"
#include "recording/bidsname.h"
#include "recording/recordingboard.h"
#include "recording/recordingwriter.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Where recordings go and whether members may start them.
struct RecorderSettings {
    QString root;        // the recordings folder; files go below it by their BIDS names
    bool enabled = true; // false: record_start is refused
    // How long a record_stop waits for the outlet threads to hand over what they took before
    // it: past it the file ends without what a thread held inside liblsl still has.
    std::chrono::milliseconds stopBound{2000};
    WriterSettings writer;
    // LSL predicates of other programs' streams every recording takes unless its start names
    // its own (command line).
    QStringList defaultStreams;
    // How long a start waits for the streams it requires before it is refused.
    std::chrono::milliseconds requiredWait{5000};
};

// A recording started by the remote control: the file (below `root`), and which network
// streams go in besides every stream of the hub's own.
struct RemoteStart {
    QString root;  // absolute; the remote control has checked it is allowed
    QString file;  // below root
    bool everything = false; // every stream on the network ("select all")
};

// The recordings of application groups, and the remote control's (which belongs to no group
// and takes every group's streams): at most one per group, each a file of every stream
// of the group (the members' device streams and the group's events stream, also those that
// begin while it records), written by a writer thread of its own. Takes a copy of every
// sample the outlet threads hand to liblsl (PushTap), and the network streams a recording
// names (NetworkStreams, a thread per stream), answers record_start, record_stop and
// record_status, and tells the group and the log file when a recording starts and ends.
// Owned by the relay core; lives in the relay thread, where its commands, notices and signals
// happen. The copies come from the outlet threads (through tapLink()), so everything they share
// with the commands is guarded by one mutex, never held across a disk or liblsl call.
//
// A record_stop takes everything handed to the outlet threads before it: each thread that feeds
// one of the recording's streams is asked for a fence (TapFeeder), and the file ends once every
// one has copied what it took before and passed it.
class Recorder : public QObject, public PushTap
{
    Q_OBJECT
public:
    struct Reply {
        bool ok = false;
        QString value;
    };
    // Milliseconds of a monotonic clock, for elapsed times.
    using Clock = std::function<qint64()>;

    explicit Recorder(QObject* parent = nullptr);
    // Every open recording ends ("the hub stopped") and its writer is given a bounded time to
    // finish the file with its footers.
    ~Recorder() override;

    void setSettings(const RecorderSettings& settings) { m_settings = settings; }
    const RecorderSettings& settings() const { return m_settings; }
    void setEnvironment(const RecordingWriter::Environment& environment)
    {
        m_environment = environment;
    }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Where the status pages and the window read the open recordings; may be null.
    void setBoard(RecordingBoard* board) { m_board = board; }
    // The way the outlet threads reach this recorder: shared with them, and detached when the
    // recorder goes.
    std::shared_ptr<PushTapLink> tapLink() const { return m_tapLink; }

    // record_start/<participant>/<session>/<task>/<run>[/<acquisition>] from a member of
    // appId (empty: not a member). A refusal is answered at once; an accepted start is
    // answered later through answered(ticket, ...) once its file exists, or cannot.
    std::optional<Reply> start(const QString& appId, const QStringList& parts, quint64 ticket);
    // record_stop/: answered later through answered(ticket, ...) with the summary, once the
    // file is complete; a refusal at once.
    std::optional<Reply> stop(const QString& appId, quint64 ticket);
    // record_status/: answered at once.
    Reply status(const QString& appId) const;
    // The hub stops: every open recording ends ("the hub stopped"), its writer is given a
    // bounded time to finish the file, and its group is told before its members are closed.
    void finishAll();
    // The group has no member left: its recording ends.
    void groupEmptied(const QString& appId);

    bool isRecording(const QString& appId) const;

    // The remote control's recording: it belongs to no group and holds every stream of the
    // hub's own and the network streams RemoteStart names (and the default ones). Answered
    // through remoteAnswered(ticket, ...), or at once with a refusal.
    std::optional<Reply> startRemote(const RemoteStart& start, quint64 ticket);
    std::optional<Reply> stopRemote(quint64 ticket);
    // Whether it records, where, for how long: the same text as record_status.
    Reply remoteStatus() const;

    // PushTap: any thread.
    StreamId streamBegan(const QString& appId, const StreamDescription& description,
                         const QString& lslXml, std::weak_ptr<TapFeeder> feeder) override;
    void streamEnded(StreamId stream) override;
    void floatsHanded(StreamId stream, const EegEmgSample* records, int count) override;
    void textsHanded(StreamId stream, const QStringList& texts, double stamp) override;
    void fencePassed(quint64 fence, TapFeeder* feeder) override;

Q_SIGNALS:
    // The answer to an accepted record_start or record_stop.
    void answered(quint64 ticket, bool ok, const QString& value);
    // The answer to an accepted startRemote or stopRemote.
    void remoteAnswered(quint64 ticket, bool ok, const QString& value);
    // A notice for every member of appId: record_started, record_stopped.
    void groupNotice(const QString& appId, const QString& type, const QString& value);

private:
    struct Recording;
    struct NetworkLink;
    // A recording that takes a stream, and the stream's id in its file.
    struct Route {
        Recording* recording = nullptr;
        std::uint32_t fileId = 0;
    };
    struct LiveStream {
        QString appId;
        StreamDescription description;
        QByteArray header; // the stream header's XML
        QString uid;       // the outlet's LSL uid, where liblsl tells it
        std::weak_ptr<TapFeeder> feeder; // empty: fed by the calling thread itself
        QVector<Route> routes;           // the group's recording, the remote control's
    };
    // What a start opens once its labels are read and its required streams are there.
    struct Opening {
        QString key;   // the group, or empty for the remote control's recording
        QString root;
        QString file;
        quint64 ticket = 0;
        QStringList predicates;
        bool everything = false;
    };
    // A start waiting for its required streams, on a thread of its own.
    struct Waiting {
        Opening opening;
        std::thread thread;
        bool abandoned = false; // its group has no member left
    };

    qint64 now() const;
    // The start's network streams: its own predicates or the default ones, and those it requires.
    QStringList predicatesOf(const QStringList& streams, const QStringList& required) const;
    // Refusal, or open at once, or first (on a thread of its own) check the `checked`
    // predicates and wait for the required streams. With m_mutex held.
    std::optional<Reply> begin(Opening opening, const QStringList& required,
                               const QStringList& checked);
    void requiredSettled(const QString& key, const QStringList& missing, const QString& invalid);
    std::optional<Reply> open(const Opening& opening);
    // The answer to a start or stop of `key`'s recording: a group's, or the remote control's.
    void answer(const QString& key, quint64 ticket, bool ok, const QString& value);
    // The recording's network readers stop; networkStopped comes once they all have.
    void stopNetwork(Recording& recording);
    void networkStopped(Recording* stopped);
    // The recording of `key` that is stopping with `fence`, or null. With m_mutex held.
    Recording* stoppingWith(const QString& key, quint64 fence) const;
    void writerOpened(const QString& appId, bool ok, const QString& failure);
    void writerFinished(const QString& appId, const WriterEnd& end);
    void stopBoundPassed(const QString& appId, quint64 fence);
    // With m_mutex held:
    void addToRecording(Recording& recording, LiveStream& stream);
    // A stream's samples into each recording that takes it, encoded for its id there.
    void deliver(const QVector<Route>& routes, int count, double first, double last,
                 const std::function<QByteArray(std::uint32_t fileId)>& encode);
    bool takes(const Recording& recording, const LiveStream& stream) const;
    static void removeRoute(LiveStream& stream, const Recording& recording);
    static bool routedTo(const LiveStream& stream, const Recording& recording);
    // record_stop: fences asked of the threads that feed the recording's streams, or the end.
    void beginStop(Recording& recording);
    // The recording stops taking samples and its writer finishes the file.
    void endRecording(Recording& recording, const QString& reason, bool dropQueued);
    // Its streams take no more samples.
    void unroute(const Recording& recording);
    void publish(std::int64_t closedBytes = 0);

    RecorderSettings m_settings;
    RecordingWriter::Environment m_environment;
    Clock m_clock;
    RecordingBoard* m_board = nullptr; // not owned
    std::shared_ptr<WriterInbox> m_inbox;
    const std::shared_ptr<PushTapLink> m_tapLink;

    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    QHash<StreamId, LiveStream> m_streams;
    StreamId m_nextStream = 0;
    std::map<QString, std::unique_ptr<Recording>> m_recordings; // by application id
    std::map<QString, std::unique_ptr<Waiting>> m_waiting;      // by application id
    // Finished files whose network readers are still ending their last pull.
    std::vector<std::unique_ptr<Recording>> m_releasing;
    std::vector<double> m_stamps;                               // scratch of floatsHanded
    quint64 m_lastFence = 0;
};
