#pragma once

#include "lsl/pushtap.h"
#include "recording/recordingboard.h"
#include "recording/recordingwriter.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// Where recordings go and whether members may start them.
struct RecorderSettings {
    QString root;        // the recordings folder; files go below it by their BIDS names
    bool enabled = true; // false: record_start is refused
    WriterSettings writer;
};

// The recordings of application groups: at most one per group, each a file of every stream
// of the group (the members' device streams and the group's events stream, also those that
// begin while it records), written by a writer thread of its own. Takes a copy of every
// sample handed to an outlet thread (PushTap), answers record_start, record_stop and
// record_status, and tells the group and the log file when a recording starts and ends.
// Owned by the relay core; lives in the relay thread, where every call and signal happens.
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

    // record_start/<participant>/<session>/<task>/<run>[/<acquisition>] from a member of
    // appId (empty: not a member). A refusal is answered at once; an accepted start is
    // answered later through answered(ticket, ...) once its file exists, or cannot.
    std::optional<Reply> start(const QString& appId, const QStringList& parts, quint64 ticket);
    // record_stop/: answered later through answered(ticket, ...) with the summary, once the
    // file is complete; a refusal at once.
    std::optional<Reply> stop(const QString& appId, quint64 ticket);
    // record_status/: answered at once.
    Reply status(const QString& appId) const;
    // The group has no member left: its recording ends.
    void groupEmptied(const QString& appId);

    bool isRecording(const QString& appId) const { return m_recordings.count(appId) > 0; }

    // PushTap
    StreamId streamBegan(const QString& appId, const StreamDescription& description) override;
    void streamEnded(StreamId stream) override;
    void floatsHanded(StreamId stream, const EegEmgSample* records, int count) override;
    void textsHanded(StreamId stream, const QStringList& texts, double stamp) override;

Q_SIGNALS:
    // The answer to an accepted record_start or record_stop.
    void answered(quint64 ticket, bool ok, const QString& value);
    // A notice for every member of appId: record_started, record_stopped.
    void groupNotice(const QString& appId, const QString& type, const QString& value);

private:
    struct Recording;
    struct LiveStream {
        QString appId;
        StreamDescription description;
        Xdf::StreamOrigin origin;
        Recording* recording = nullptr; // the group's recording that takes it, if any
        std::uint32_t fileId = 0;       // its id in that recording's file
    };

    qint64 now() const;
    void addToRecording(Recording& recording, StreamId id, LiveStream& stream);
    void writerOpened(const QString& appId, bool ok, const QString& failure);
    void writerFinished(const QString& appId, const WriterEnd& end);
    // The recording stops taking samples and its writer finishes the file.
    void endRecording(Recording& recording, const QString& reason, bool dropQueued);
    void publish(std::int64_t closedBytes = 0);

    RecorderSettings m_settings;
    RecordingWriter::Environment m_environment;
    Clock m_clock;
    RecordingBoard* m_board = nullptr; // not owned
    std::shared_ptr<WriterInbox> m_inbox;
    QHash<StreamId, LiveStream> m_streams;
    StreamId m_nextStream = 0;
    std::map<QString, std::unique_ptr<Recording>> m_recordings; // by application id
    std::vector<double> m_stamps;                               // scratch of floatsHanded
};
