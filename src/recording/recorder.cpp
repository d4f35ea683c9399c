#include "recording/recorder.h"

#include "lsl/lslapi.h"
#include "recording/bidsname.h"
#include "recording/recordingsummary.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>

namespace {

// How long the hub's stop waits for each writer to finish its file.
constexpr std::chrono::seconds finishBound{30};

static_assert(sizeof(EegEmgSample) % sizeof(float) == 0, "records are read as rows of floats");
constexpr int recordStride = int(sizeof(EegEmgSample) / sizeof(float));

} // namespace

// One group's recording, from record_start until its writer has closed the file.
struct Recorder::Recording {
    // Stopping: record_stop came, fences are out; Closing: the writer finishes the file.
    enum class State { Opening, Open, Stopping, Closing };

    QString appId;
    QString file; // below the recordings folder
    State state = State::Opening;
    qint64 startedMs = 0;
    quint64 startTicket = 0;
    quint64 stopTicket = 0; // 0: not stopped by record_stop
    quint64 fence = 0;      // while Stopping: the fence asked of its streams' threads
    int fencesOpen = 0;     // threads that have not passed it yet
    std::unique_ptr<RecordingWriter> writer;
    std::uint32_t nextFileId = 1;
    QHash<std::uint32_t, QString> names; // stream names by id in the file
    QStringList streamNames;             // in the order they joined
};

Recorder::Recorder(QObject* parent)
    : QObject(parent), m_inbox(std::make_shared<WriterInbox>(this)),
      m_tapLink(std::make_shared<PushTapLink>(this))
{
    m_environment.freeBytes = [](const QString& folder) -> std::int64_t {
        const QStorageInfo storage(folder);
        return storage.isValid() ? storage.bytesAvailable() : -1;
    };
    m_environment.clock = [] { return lslApi().clock(); };
    m_clock = [] { return RecordingBoard::monotonicMs(); };
}

Recorder::~Recorder()
{
    // No outlet thread reaches this object from here on; what they still hand over is not
    // recorded.
    m_tapLink->detach();
    m_inbox->detach();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_recordings) {
            Recording& recording = *entry.second;
            if (recording.state != Recording::State::Closing)
                endRecording(recording, QStringLiteral("the hub stopped"), false);
        }
    }
    // Each file is finished here, with its footers, and logged like any other end.
    for (;;) {
        RecordingWriter* writer = nullptr;
        QString appId;
        QString file;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_recordings.empty())
                break;
            const Recording& recording = *m_recordings.begin()->second;
            writer = recording.writer.get();
            appId = recording.appId;
            file = recording.file;
        }
        if (writer->waitFinished(finishBound)) {
            writerFinished(appId, writer->result());
            continue;
        }
        qWarning().noquote() << QStringLiteral("App %1 recording %2: the disk did not take the "
                                               "end of the file in time")
                                    .arg(appId, file);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recordings.erase(appId);
    }
}

qint64 Recorder::now() const
{
    return m_clock();
}

bool Recorder::isRecording(const QString& appId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recordings.count(appId) > 0;
}

std::optional<Recorder::Reply> Recorder::start(const QString& appId, const QStringList& parts,
                                               quint64 ticket)
{
    if (appId.isEmpty())
        return Reply{false, QStringLiteral("Please register or join")};
    if (!m_settings.enabled)
        return Reply{false, QStringLiteral("recording is turned off")};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_recordings.count(appId))
        return Reply{false, QStringLiteral("the group already records")};
    const LabelsReading reading = readRecordingLabels(parts);
    if (!reading.labels)
        return Reply{false, reading.refusal};

    auto recording = std::make_unique<Recording>();
    recording->appId = appId;
    recording->file = bidsRelativePath(*reading.labels);
    recording->startedMs = now();
    recording->startTicket = ticket;
    const QString path = QDir(m_settings.root).filePath(recording->file);
    recording->writer = RecordingWriter::start(
        path, QDateTime::currentDateTime().toString(Qt::ISODate), m_settings.writer,
        m_environment, m_inbox,
        [this, appId](bool ok, const QString& failure) { writerOpened(appId, ok, failure); },
        [this, appId](const WriterEnd& end) { writerFinished(appId, end); });
    if (!recording->writer)
        return Reply{false, QStringLiteral("no thread for the recording")};
    Recording& added = *m_recordings.emplace(appId, std::move(recording)).first->second;
    // The group's streams go in from the start, in the order they began; the writer holds them
    // until its file exists.
    QList<StreamId> ids;
    for (auto stream = m_streams.cbegin(); stream != m_streams.cend(); ++stream) {
        if (stream->appId == appId)
            ids.append(stream.key());
    }
    std::sort(ids.begin(), ids.end());
    for (const StreamId id : ids)
        addToRecording(added, m_streams[id]);
    publish();
    return std::nullopt;
}

std::optional<Recorder::Reply> Recorder::stop(const QString& appId, quint64 ticket)
{
    if (appId.isEmpty())
        return Reply{false, QStringLiteral("Please register or join")};
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_recordings.find(appId);
    if (found == m_recordings.end() || found->second->state == Recording::State::Stopping
        || found->second->state == Recording::State::Closing)
        return Reply{false, QStringLiteral("the group does not record")};
    found->second->stopTicket = ticket;
    beginStop(*found->second);
    return std::nullopt;
}

Recorder::Reply Recorder::status(const QString& appId) const
{
    if (appId.isEmpty())
        return {false, QStringLiteral("Please register or join")};
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_recordings.find(appId);
    if (found == m_recordings.end())
        return {true, QStringLiteral("not recording")};
    const Recording& recording = *found->second;
    return {true, recordingStatusText(recording.file, now() - recording.startedMs,
                                      recording.writer->bytesWritten(), recording.streamNames)};
}

void Recorder::groupEmptied(const QString& appId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_recordings.find(appId);
    if (found != m_recordings.end() && found->second->state != Recording::State::Closing)
        endRecording(*found->second, QStringLiteral("the group has no members"), false);
}

void Recorder::addToRecording(Recording& recording, LiveStream& stream)
{
    stream.recording = &recording;
    stream.fileId = recording.nextFileId++;
    recording.names.insert(stream.fileId, stream.description.name);
    recording.streamNames.append(stream.description.name);
    recording.writer->addStream(stream.fileId, stream.header);
}

// A stream without a feeder (fed by the caller's own thread) holds everything before the stop
// already; a stream whose thread takes no fence any more (its run is ending) has handed over
// what it had.
void Recorder::beginStop(Recording& recording)
{
    recording.state = Recording::State::Stopping;
    recording.fence = ++m_lastFence;
    recording.fencesOpen = 0;
    std::vector<TapFeeder*> asked;
    for (LiveStream& stream : m_streams) {
        if (stream.recording != &recording)
            continue;
        if (const std::shared_ptr<TapFeeder> feeder = stream.feeder.lock()) {
            if (std::find(asked.begin(), asked.end(), feeder.get()) != asked.end())
                continue;
            if (feeder->requestFence(recording.fence)) {
                asked.push_back(feeder.get());
                ++recording.fencesOpen;
                continue;
            }
        }
        stream.recording = nullptr;
    }
    if (recording.fencesOpen == 0) {
        endRecording(recording, QString(), false);
        return;
    }
    const QString appId = recording.appId;
    const quint64 fence = recording.fence;
    QTimer::singleShot(m_settings.stopBound, this,
                       [this, appId, fence] { stopBoundPassed(appId, fence); });
}

void Recorder::fencePassed(quint64 fence, TapFeeder* feeder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_recordings) {
        Recording& recording = *entry.second;
        if (recording.state != Recording::State::Stopping || recording.fence != fence)
            continue;
        // What the thread takes from here on is after the stop.
        for (LiveStream& stream : m_streams) {
            if (stream.recording == &recording && stream.feeder.lock().get() == feeder)
                stream.recording = nullptr;
        }
        if (--recording.fencesOpen == 0)
            endRecording(recording, QString(), false);
        return;
    }
}

void Recorder::stopBoundPassed(const QString& appId, quint64 fence)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_recordings.find(appId);
    if (found == m_recordings.end() || found->second->state != Recording::State::Stopping
        || found->second->fence != fence)
        return;
    qWarning().noquote() << QStringLiteral("App %1 recording %2: an outlet thread did not hand "
                                           "over its samples in time; the file ends without them")
                                .arg(appId, found->second->file);
    endRecording(*found->second, QString(), false);
}

PushTap::StreamId Recorder::streamBegan(const QString& appId,
                                        const StreamDescription& description,
                                        const QString& lslXml, std::weak_ptr<TapFeeder> feeder)
{
    LiveStream stream;
    stream.appId = appId;
    stream.description = description;
    // The header is what an inlet of the stream receives, so a file's stream is tied to the LSL
    // stream it holds by its uid. Where liblsl cannot tell, the stream gets an identity of its own.
    if (!lslXml.isEmpty()) {
        stream.header = lslXml.toUtf8();
    } else {
        Xdf::StreamOrigin origin;
        origin.uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        origin.createdAt = m_environment.clock();
        origin.hostname = QSysInfo::machineHostName();
        stream.header = Xdf::streamHeaderXml(description, origin);
    }
    stream.feeder = std::move(feeder);
    std::lock_guard<std::mutex> lock(m_mutex);
    const StreamId id = m_nextStream++;
    LiveStream& added = *m_streams.insert(id, stream);
    const auto recording = m_recordings.find(appId);
    if (recording != m_recordings.end()
        && (recording->second->state == Recording::State::Opening
            || recording->second->state == Recording::State::Open)) {
        addToRecording(*recording->second, added);
        publish();
    }
    return id;
}

void Recorder::streamEnded(StreamId stream)
{
    // Its footer is written when the recording ends, with the others.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.remove(stream);
}

void Recorder::floatsHanded(StreamId id, const EegEmgSample* records, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto stream = m_streams.find(id);
    if (stream == m_streams.end() || !stream->recording || count <= 0)
        return;
    const int channels = std::clamp(stream->description.channelCount, 0, EegEmgSample::maxChannels);
    m_stamps.resize(std::size_t(count));
    for (int i = 0; i < count; ++i)
        m_stamps[std::size_t(i)] = records[i].stamp;
    Recording& recording = *stream->recording;
    QByteArray chunk = Xdf::floatSamplesChunk(stream->fileId, records[0].values, channels,
                                              recordStride, m_stamps.data(), count);
    if (!recording.writer->addSamples(stream->fileId, std::move(chunk), count,
                                      m_stamps.front(), m_stamps.back())) {
        endRecording(recording, QStringLiteral("the disk fell behind"), true);
        return;
    }
    if (m_board)
        m_board->addSamples(count);
}

void Recorder::textsHanded(StreamId id, const QStringList& texts, double stamp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto stream = m_streams.find(id);
    if (stream == m_streams.end() || !stream->recording)
        return;
    const int channels = std::max(stream->description.channelCount, 0);
    QList<QByteArray> utf8;
    for (int c = 0; c < channels; ++c)
        utf8.append(texts.value(c).toUtf8());
    Recording& recording = *stream->recording;
    QByteArray chunk = Xdf::stringSamplesChunk(stream->fileId, utf8, channels, &stamp, 1);
    if (!recording.writer->addSamples(stream->fileId, std::move(chunk), 1, stamp, stamp)) {
        endRecording(recording, QStringLiteral("the disk fell behind"), true);
        return;
    }
    if (m_board)
        m_board->addSamples(1);
}

void Recorder::unroute(const Recording& recording)
{
    for (LiveStream& stream : m_streams) {
        if (stream.recording == &recording)
            stream.recording = nullptr;
    }
}

void Recorder::endRecording(Recording& recording, const QString& reason, bool dropQueued)
{
    recording.state = Recording::State::Closing;
    unroute(recording);
    recording.writer->finish(reason, dropQueued);
}

void Recorder::writerOpened(const QString& appId, bool ok, const QString& failure)
{
    std::unique_ptr<Recording> refused; // its thread is done; released after the lock
    quint64 startTicket = 0;
    quint64 stopTicket = 0;
    QString file;
    QString streams;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_recordings.find(appId);
        if (found == m_recordings.end())
            return;
        Recording& recording = *found->second;
        startTicket = recording.startTicket;
        stopTicket = recording.stopTicket;
        file = recording.file;
        streams = recording.streamNames.join(QStringLiteral(", "));
        if (!ok) {
            unroute(recording);
            refused = std::move(found->second);
            m_recordings.erase(found);
            publish();
        } else if (recording.state == Recording::State::Opening) {
            recording.state = Recording::State::Open;
        }
    }
    if (!ok) {
        Q_EMIT answered(startTicket, false, failure);
        if (stopTicket)
            Q_EMIT answered(stopTicket, false, failure);
        return;
    }
    qInfo().noquote() << QStringLiteral("App %1 recording started: %2 (streams: %3)")
                             .arg(appId, QDir(m_settings.root).filePath(file), streams);
    Q_EMIT answered(startTicket, true, file);
    Q_EMIT groupNotice(appId, QStringLiteral("record_started"), file);
}

void Recorder::writerFinished(const QString& appId, const WriterEnd& end)
{
    std::unique_ptr<Recording> recording;
    QString summary;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_recordings.find(appId);
        if (found == m_recordings.end())
            return;
        recording = std::move(found->second);
        m_recordings.erase(found);
        unroute(*recording);
        QVector<StreamCount> counts;
        for (auto stream = end.streams.begin(); stream != end.streams.end(); ++stream)
            counts.append({recording->names.value(stream.key()), stream->sampleCount});
        summary = recordingSummaryText(now() - recording->startedMs, counts);
        publish(end.bytes);
    }
    qInfo().noquote() << QStringLiteral("App %1 recording ended: %2, %3 bytes, %4%5")
                             .arg(appId, QDir(m_settings.root).filePath(recording->file))
                             .arg(end.bytes)
                             .arg(summary,
                                  end.reason.isEmpty() ? QString()
                                                       : QStringLiteral(" (") + end.reason
                                          + QLatin1Char(')'));
    if (recording->stopTicket)
        Q_EMIT answered(recording->stopTicket, true, summary);
    Q_EMIT groupNotice(appId, QStringLiteral("record_stopped"),
                       end.reason.isEmpty() ? recording->file
                                            : recording->file + QStringLiteral(": ") + end.reason);
    // The writer's thread posted this as its last step; joining it takes no time.
    recording.reset();
}

void Recorder::publish(std::int64_t closedBytes)
{
    if (!m_board)
        return;
    QVector<RecordingBoard::Entry> entries;
    for (const auto& entry : m_recordings) {
        const Recording& recording = *entry.second;
        entries.append(RecordingBoard::Entry{recording.appId, recording.file,
                                             recording.startedMs,
                                             recording.writer->bytesCounter(),
                                             recording.streamNames});
    }
    m_board->publish(std::move(entries), closedBytes);
}
