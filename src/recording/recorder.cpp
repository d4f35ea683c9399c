/*
 * Carries each recording, at most one at a time per group plus one for the remote control, from a
 * start request to a closed file. Samples arrive on outlet and network reading threads and reach
 * the writer through a stream's routes or a NetworkLink; writers, readers and waiting threads
 * report back through the inbox. One mutex guards recordings, streams and routes, and inner steps
 * such as open, beginStop, endRecording and publish expect it held. Network readers take it too,
 * so they are joined only after it is released. What cannot be answered at once is answered later
 * under the request's ticket.
 */
#include "recording/recorder.h"

#include "lsl/lslapi.h"
#include "lsl/outletnames.h"
#include "recording/networkstreams.h"
#include "recording/recordingsummary.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace {

// Who a recording belongs to, as the log file says it.
QString ownerText(const QString& appId)
{
    return appId.isEmpty() ? QStringLiteral("Remote control") : QStringLiteral("App ") + appId;
}

// How long the hub's stop waits for each writer to finish its file.
constexpr std::chrono::seconds finishBound{30};

static_assert(sizeof(EegEmgSample) % sizeof(float) == 0, "records are read as rows of floats");
// Step from one record to the next, counted in floats, so the XDF encoder can walk the channel
// values of a record array in place. A record of 48 bytes, for instance, would give 48 / 4 = 12.
// The division is exact only because of the assertion above.
constexpr int recordStride = int(sizeof(EegEmgSample) / sizeof(float));

} // namespace

// One recording (a group's, or the remote control's), from its start until its writer has
// closed the file.
struct Recorder::Recording {
    // Stopping: record_stop came, fences are out; Closing: the writer finishes the file.
    enum class State { Opening, Open, Stopping, Closing };

    QString appId; // empty: the remote control's, which takes every group's streams
    QString root;
    QString file; // below root
    // Only moves forward. A record_stop may arrive while the file is still Opening, so Stopping
    // can follow Opening directly.
    State state = State::Opening;
    // A reading of now(), not a date: only its difference to a later now() means anything.
    qint64 startedMs = 0;
    quint64 startTicket = 0;
    quint64 stopTicket = 0; // 0: not stopped by record_stop
    quint64 fence = 0;      // while Stopping: the fence asked of its streams' threads
    // Feeders that accepted the fence, plus one for all network readers together: two outlet
    // threads and a set of network streams make 3. At 0 the recording ends.
    int fencesOpen = 0;     // threads that have not passed it yet
    std::unique_ptr<RecordingWriter> writer;
    // Shared by the hub's own streams and those from the network, so the two kinds cannot collide
    // in one file.
    std::uint32_t nextFileId = 1;
    // The writer reports its sample counts by id, so the summary looks names up here; two streams
    // of the same name stay apart.
    QHash<std::uint32_t, QString> names; // stream names by id in the file
    QStringList streamNames;             // in the order they joined
    // The network streams it reads; released first, which joins their threads (they are
    // stopped before the file ends, and reach this recording until then).
    std::unique_ptr<NetworkStreams> network;
    // Keeps stopNetwork to a single request, since a record_stop calls it from beginStop and then
    // again from endRecording.
    bool networkStopping = false; // asked to stop
    // Tells writerFinished whether the recording may be released or has to be parked in
    // m_releasing first.
    bool networkDone = false;     // every reader has stopped
};

// The way a recording's network streams reach the recorder: calls from their threads, under
// the recorder's mutex, for a recording that outlives them (NetworkStreams joins its threads).
struct Recorder::NetworkLink : NetworkFeed {
    Recorder* recorder = nullptr;
    Recording* recording = nullptr;

    bool isOwnStream(const ResolvedStream& stream) override
    {
        std::lock_guard<std::mutex> lock(recorder->m_mutex);
        for (const LiveStream& own : recorder->m_streams) {
            // A stream for which liblsl gave no info keeps an empty uid here, because streamBegan
            // puts the made-up one into the header only. It must not match a network stream that
            // has no uid either.
            if (!own.uid.isEmpty() && own.uid == stream.uid)
                return true;
        }
        // An outlet of this process that is opening: its name is held before liblsl has it,
        // and before the tap hears of it.
        return stream.hostname == QSysInfo::machineHostName() && OutletNames::held(stream.name);
    }
    // Gives the stream an id and a name in the file as addToRecording does, but makes no route: a
    // network stream's samples come back through samplesRead with this id.
    std::uint32_t streamOpened(const QString& name, const QByteArray& headerXml) override
    {
        std::lock_guard<std::mutex> lock(recorder->m_mutex);
        const std::uint32_t id = recording->nextFileId++;
        recording->names.insert(id, name);
        recording->streamNames.append(name);
        recording->writer->addStream(id, headerXml, false);
        recorder->publish();
        return id;
    }
    bool samplesRead(std::uint32_t fileId, QByteArray chunk, int count, double first,
                     double last) override
    {
        std::lock_guard<std::mutex> lock(recorder->m_mutex);
        // Once the writer was told to finish, nothing more goes in. While Stopping, samples are
        // still taken, which is how the last pull after a record_stop reaches the file.
        if (recording->state == Recording::State::Closing)
            return false;
        // A writer that takes no more ends the whole recording, not just this stream. This runs on
        // one of the threads the recording's NetworkStreams joins, so endRecording may only ask
        // for the stop; joining here would make the thread wait for itself.
        if (!recording->writer->addSamples(fileId, std::move(chunk), count, first, last)) {
            recorder->endRecording(*recording, QStringLiteral("the disk fell behind"), true);
            return false;
        }
        if (recorder->m_board)
            recorder->m_board->addSamples(count);
        return true;
    }
    void offsetMeasured(std::uint32_t fileId, double time, double offset) override
    {
        std::lock_guard<std::mutex> lock(recorder->m_mutex);
        recording->writer->addClockOffset(fileId, time, offset);
    }
};

Recorder::Recorder(QObject* parent)
    : QObject(parent), m_inbox(std::make_shared<WriterInbox>(this)),
      m_tapLink(std::make_shared<PushTapLink>(this))
{
    // -1 means the free space cannot be told, which keeps that case apart from a disk with 0 bytes
    // left.
    m_environment.freeBytes = [](const QString& folder) -> std::int64_t {
        const QStorageInfo storage(folder);
        return storage.isValid() ? storage.bytesAvailable() : -1;
    };
    m_environment.clock = [] { return lslApi().clock(); };
    // Source of now(). It is monotonic, so a recording's duration does not jump when the system's
    // date is set.
    m_clock = [] { return RecordingBoard::monotonicMs(); };
}

Recorder::~Recorder()
{
    // No outlet thread reaches this object from here on; what they still hand over is not
    // recorded.
    m_tapLink->detach();
    finishAll();
    // Comes last, because the threads finishAll joins may still post through the inbox.
    m_inbox->detach();
}

// Ends everything before it returns, for the hub's stop: first the waiting starts, then the
// recordings, then the readers left in m_releasing. It does not depend on posted calls being run;
// one that arrives afterwards finds its key gone and does nothing.
void Recorder::finishAll()
{
    // Starts still waiting for their streams are given up; their threads end within the wait.
    std::map<QString, std::unique_ptr<Waiting>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock and joined without it. A requiredSettled posted by one of these
        // threads finds no entry, so such a start gets no answer.
        waiting.swap(m_waiting);
    }
    for (auto& entry : waiting)
        entry.second->thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_recordings) {
            Recording& recording = *entry.second;
            // A recording already Closing keeps the reason it was first given.
            if (recording.state != Recording::State::Closing)
                endRecording(recording, QStringLiteral("the hub stopped"), false);
        }
    }
    // Each file is finished here, with its footers, logged and told like any other end.
    for (;;) {
        // The loop ends because each round removes the first entry, either in writerFinished or in
        // the timeout path below. The bound applies to each file, so three stuck disks could take
        // 3 x 30 = 90 seconds.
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
        // Waits without the mutex, which the network readers still need to get through their last
        // calls.
        if (writer->waitFinished(finishBound)) {
            writerFinished(appId, writer->result());
            continue;
        }
        qWarning().noquote() << QStringLiteral("App %1 recording %2: the disk did not take the "
                                               "end of the file in time")
                                    .arg(appId, file);
        std::unique_ptr<Recording> given; // released without the lock: it joins its readers
        std::lock_guard<std::mutex> lock(m_mutex);
        given = std::move(m_recordings[appId]);
        m_recordings.erase(appId);
    }
    // Recordings whose readers were still finishing: joined here, at the hub's stop.
    std::vector<std::unique_ptr<Recording>> releasing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        releasing.swap(m_releasing);
    }
    // Outside the lock as well: a reader may be waiting for the mutex inside NetworkLink, and
    // joining it with the mutex held would not end.
    releasing.clear();
}

qint64 Recorder::now() const
{
    return m_clock();
}

// Also true while a recording is Stopping or Closing, until its writer has finished. A start still
// waiting for its required streams does not count.
bool Recorder::isRecording(const QString& appId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recordings.count(appId) > 0;
}

// A returned reply is a refusal. Without one, the outcome follows later through answered with this
// ticket: from requiredSettled when the streams asked for cannot be had, else from writerOpened.
std::optional<Recorder::Reply> Recorder::start(const QString& appId, const QStringList& parts,
                                               quint64 ticket)
{
    // The empty key is the remote control's, so a caller without a group must not get past this
    // point; stop and status refuse it for the same reason.
    if (appId.isEmpty())
        return Reply{false, QStringLiteral("Please register or join")};
    if (!m_settings.enabled)
        return Reply{false, QStringLiteral("recording is turned off")};
    std::lock_guard<std::mutex> lock(m_mutex);
    // A recording still closing its file blocks a new one too: the key stays taken until
    // writerFinished removes it.
    if (m_recordings.count(appId) || m_waiting.count(appId))
        return Reply{false, QStringLiteral("the group already records")};
    const LabelsReading reading = readRecordingLabels(parts);
    if (!reading.labels)
        return Reply{false, reading.refusal};
    Opening opening;
    opening.key = appId;
    opening.root = m_settings.root;
    opening.file = bidsRelativePath(*reading.labels);
    opening.ticket = ticket;
    opening.predicates = predicatesOf(reading.streams, reading.required);
    // Tested after predicatesOf, so configured default streams count as well. Without inlets a
    // group's start is refused, whereas startRemote goes on with the hub's own streams.
    if (!opening.predicates.isEmpty() && !NetworkStreams::available())
        return Reply{false, QStringLiteral("reading network streams needs liblsl with inlets")};
    // A member's own predicates are read by liblsl before anything is created.
    return begin(opening, reading.required, reading.streams);
}

std::optional<Recorder::Reply> Recorder::startRemote(const RemoteStart& start, quint64 ticket)
{
    if (!m_settings.enabled)
        return Reply{false, QStringLiteral("recording is turned off")};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_recordings.count(QString()) || m_waiting.count(QString()))
        return Reply{false, QStringLiteral("already recording")};
    // The key stays empty, which makes this the remote control's recording: takes accepts every
    // stream for it, and answer replies through remoteAnswered.
    Opening opening;
    opening.root = start.root;
    opening.file = start.file;
    opening.ticket = ticket;
    opening.everything = start.everything;
    opening.predicates = start.everything ? QStringList() : m_settings.defaultStreams;
    if (!NetworkStreams::available()) {
        // Without inlets the remote control still records the hub's own streams.
        opening.predicates.clear();
        opening.everything = false;
    }
    // With nothing required and nothing to check, begin goes straight to open. Default streams are
    // read when the resolver finds them; the start does not wait for them.
    return begin(opening, QStringList(), QStringList());
}

// Streams named by the caller replace the defaults, while required ones are added to either. With
// the default A, no streams named and A and B required, the result is A, B: B is appended and A is
// not repeated.
QStringList Recorder::predicatesOf(const QStringList& streams, const QStringList& required) const
{
    QStringList predicates = streams.isEmpty() ? m_settings.defaultStreams : streams;
    for (const QString& predicate : required) {
        if (!predicates.contains(predicate))
            predicates << predicate;
    }
    return predicates;
}

// Expects the mutex held. Opens at once when no predicate has to be checked or waited for;
// otherwise the start is parked in m_waiting, where it also blocks a second start under the same
// key.
std::optional<Recorder::Reply> Recorder::begin(Opening opening, const QStringList& required,
                                               const QStringList& checked)
{
    if (QFileInfo::exists(QDir(opening.root).filePath(opening.file)))
        return Reply{false, QStringLiteral("the file exists")};
    if (required.isEmpty() && checked.isEmpty())
        return open(opening);
    // The required streams are looked for on a thread of their own; nothing is created until
    // they are there.
    auto waiting = std::make_unique<Waiting>();
    waiting->opening = opening;
    const std::shared_ptr<WriterInbox> inbox = m_inbox;
    const QString key = opening.key;
    const std::chrono::milliseconds bound = m_settings.requiredWait;
    try {
        waiting->thread = std::thread([this, inbox, key, required, checked, bound] {
            QString invalid = NetworkStreams::invalid(checked);
            // The wait for required streams is skipped when a predicate could not be read, as the
            // refusal is then already certain.
            const QStringList missing = invalid.isEmpty()
                ? NetworkStreams::missing(required, bound, &invalid)
                : QStringList();
            inbox->post([this, key, missing, invalid] { requiredSettled(key, missing, invalid); });
        });
    } catch (const std::system_error&) {
        // Nothing is in m_waiting yet, so a failed thread leaves no trace and the key stays free
        // for another try.
        return Reply{false, QStringLiteral("no thread for the recording")};
    }
    // The thread may have finished its search already, but requiredSettled needs the mutex that
    // the caller of begin holds, so it cannot look for this entry before it is there.
    m_waiting.emplace(key, std::move(waiting));
    return std::nullopt;
}

// Second half of a start that had to wait. The first reason that applies decides the refusal: an
// emptied group, then an unreadable predicate, then missing streams. Only when none applies does
// open create the recording.
void Recorder::requiredSettled(const QString& key, const QStringList& missing,
                               const QString& invalid)
{
    std::unique_ptr<Waiting> waiting;
    std::optional<Reply> reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_waiting.find(key);
        if (found == m_waiting.end())
            return;
        waiting = std::move(found->second);
        m_waiting.erase(found);
        if (waiting->abandoned)
            reply = Reply{false, QStringLiteral("the group has no members")};
        else if (!invalid.isEmpty())
            reply = Reply{false, QStringLiteral("invalid predicate: ") + invalid};
        else if (!missing.isEmpty())
            reply = Reply{false, QStringLiteral("required streams missing: ")
                                     + missing.join(QStringLiteral(", "))};
        else
            reply = open(waiting->opening);
    }
    // It posted this as its last step.
    waiting->thread.join();
    // The recording is under way, and writerOpened gives the answer once it is known whether the
    // file could be created.
    if (!reply)
        return;
    answer(waiting->opening.key, waiting->opening.ticket, reply->ok, reply->value);
}

// Expects the mutex held. Puts a recording in state Opening into m_recordings and returns nothing;
// a returned reply means that the writer's thread could not be started and that nothing was added.
std::optional<Recorder::Reply> Recorder::open(const Opening& opening)
{
    auto recording = std::make_unique<Recording>();
    recording->appId = opening.key;
    recording->root = opening.root;
    recording->file = opening.file;
    recording->startedMs = now();
    recording->startTicket = opening.ticket;
    const QString path = QDir(opening.root).filePath(recording->file);
    const QString key = opening.key;
    // The callbacks carry the key instead of a pointer: the recording may have been taken out
    // before one runs, and the lookup then finds nothing.
    recording->writer = RecordingWriter::start(
        path, QDateTime::currentDateTime().toString(Qt::ISODate), m_settings.writer,
        m_environment, m_inbox,
        [this, key](bool ok, const QString& failure) { writerOpened(key, ok, failure); },
        [this, key](const WriterEnd& end) { writerFinished(key, end); });
    if (!recording->writer)
        return Reply{false, QStringLiteral("no thread for the recording")};
    // The map holds the recording by pointer, so this reference, the routes and the network link
    // stay valid while other entries come and go.
    Recording& added = *m_recordings.emplace(key, std::move(recording)).first->second;
    // The streams go in from the start, in the order they began; the writer holds them until
    // its file exists.
    QList<StreamId> ids;
    for (auto stream = m_streams.cbegin(); stream != m_streams.cend(); ++stream) {
        if (takes(added, *stream))
            ids.append(stream.key());
    }
    // Ids are handed out counting up, so sorting them gives the order in which the streams began,
    // whatever order the container yields.
    std::sort(ids.begin(), ids.end());
    for (const StreamId id : ids)
        addToRecording(added, m_streams[id]);
    if (opening.everything || !opening.predicates.isEmpty()) {
        NetworkStreams::Settings network;
        network.predicates = opening.predicates;
        network.everything = opening.everything;
        auto link = std::make_shared<NetworkLink>();
        link->recorder = this;
        link->recording = &added;
        added.network = std::make_unique<NetworkStreams>(network, link);
        // Not a refusal: the recording goes on with the hub's own streams.
        if (!added.network->start())
            qWarning().noquote() << "recording" << added.file << ": no thread for network streams";
    }
    publish();
    return std::nullopt;
}

bool Recorder::takes(const Recording& recording, const LiveStream& stream) const
{
    return recording.appId.isEmpty() || recording.appId == stream.appId;
}

// Called without the mutex. A directly connected slot may call back into the recorder, and a
// std::mutex cannot be locked twice by the same thread.
void Recorder::answer(const QString& key, quint64 ticket, bool ok, const QString& value)
{
    if (key.isEmpty())
        Q_EMIT remoteAnswered(ticket, ok, value);
    else
        Q_EMIT answered(ticket, ok, value);
}

// A recording that is still Opening can be stopped too. If its file then cannot be created,
// writerOpened refuses both the start and the stop; otherwise writerFinished answers the stop with
// the summary.
std::optional<Recorder::Reply> Recorder::stop(const QString& appId, quint64 ticket)
{
    if (appId.isEmpty())
        return Reply{false, QStringLiteral("Please register or join")};
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_recordings.find(appId);
    if (found == m_recordings.end() || found->second->state == Recording::State::Stopping
        || found->second->state == Recording::State::Closing)
        return Reply{false, QStringLiteral("the group does not record")};
    // Set before beginStop, which may end the recording right away. A second record_stop is
    // refused above, so it cannot replace this ticket.
    found->second->stopTicket = ticket;
    beginStop(*found->second);
    return std::nullopt;
}

std::optional<Recorder::Reply> Recorder::stopRemote(quint64 ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_recordings.find(QString());
    if (found == m_recordings.end() || found->second->state == Recording::State::Stopping
        || found->second->state == Recording::State::Closing)
        return Reply{false, QStringLiteral("not recording")};
    found->second->stopTicket = ticket;
    beginStop(*found->second);
    return std::nullopt;
}

// Gives the file's full path, because the remote control names its own root; status gives a group
// the path below the root.
Recorder::Reply Recorder::remoteStatus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiting.count(QString()))
        return {true, QStringLiteral("starting: waiting for required streams")};
    const auto found = m_recordings.find(QString());
    if (found == m_recordings.end())
        return {true, QStringLiteral("not recording")};
    const Recording& recording = *found->second;
    return {true, recordingStatusText(QDir(recording.root).filePath(recording.file),
                                      now() - recording.startedMs,
                                      recording.writer->bytesWritten(), recording.streamNames)};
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
    // A start still waiting for its streams opens nothing for a group that is gone.
    const auto waiting = m_waiting.find(appId);
    // The waiting thread is not interrupted. The flag makes requiredSettled refuse the start even
    // if all its streams were found.
    if (waiting != m_waiting.end())
        waiting->second->abandoned = true;
    const auto found = m_recordings.find(appId);
    // This also cuts short a recording that is Stopping. Fences still out are ignored later,
    // because fencePassed looks only at recordings in that state.
    if (found != m_recordings.end() && found->second->state != Recording::State::Closing)
        endRecording(*found->second, QStringLiteral("the group has no members"), false);
}

// Expects the mutex held, so no samples can come in between the new route and the header reaching
// the writer.
void Recorder::addToRecording(Recording& recording, LiveStream& stream)
{
    const std::uint32_t fileId = recording.nextFileId++;
    stream.routes.append(Route{&recording, fileId});
    recording.names.insert(fileId, stream.description.name);
    recording.streamNames.append(stream.description.name);
    recording.writer->addStream(fileId, stream.header);
}

void Recorder::removeRoute(LiveStream& stream, const Recording& recording)
{
    // Runs backwards so that removing an entry does not shift the ones still to be looked at.
    for (int i = stream.routes.size() - 1; i >= 0; --i) {
        if (stream.routes.at(i).recording == &recording)
            stream.routes.remove(i);
    }
}

bool Recorder::routedTo(const LiveStream& stream, const Recording& recording)
{
    for (const Route& route : stream.routes) {
        if (route.recording == &recording)
            return true;
    }
    return false;
}

// A stream without a feeder (fed by the caller's own thread) holds everything before the stop
// already; a stream whose thread takes no fence any more (its run is ending) has handed over
// what it had.
void Recorder::beginStop(Recording& recording)
{
    recording.state = Recording::State::Stopping;
    // A fresh number for each stop, so a fence or timer left over from an earlier recording under
    // the same key is not taken for this one.
    recording.fence = ++m_lastFence;
    recording.fencesOpen = 0;
    // Pointers for comparison only. A feeder may serve several streams but gets one fence: three
    // streams on two feeders leave fencesOpen at 2.
    std::vector<TapFeeder*> asked;
    for (LiveStream& stream : m_streams) {
        if (!routedTo(stream, recording))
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
        // Reached when there is no feeder or it refused the fence. The route goes now, so that
        // whatever the stream hands over after the stop stays out of the file.
        removeRoute(stream, recording);
    }
    // The network streams' readers count as one more: each pulls what its inlet holds, then
    // they are all done.
    if (recording.network && !recording.networkDone) {
        // Taken back once, by networkStopped, after all readers have stopped.
        ++recording.fencesOpen;
        stopNetwork(recording);
    }
    // Nothing to wait for, as when all the streams are fed by their callers' own threads.
    if (recording.fencesOpen == 0) {
        endRecording(recording, QString(), false);
        return;
    }
    const QString appId = recording.appId;
    const quint64 fence = recording.fence;
    // Key and fence are passed instead of a reference, since the recording may be gone when the
    // timer fires.
    QTimer::singleShot(m_settings.stopBound, this,
                       [this, appId, fence] { stopBoundPassed(appId, fence); });
}

// Finds the recording only while it still waits for this very fence. Say fence 3 passed in time
// and the group's next recording stops with fence 4: the timer set for 3 gets null and leaves the
// new one alone.
Recorder::Recording* Recorder::stoppingWith(const QString& key, quint64 fence) const
{
    const auto found = m_recordings.find(key);
    if (found == m_recordings.end() || found->second->state != Recording::State::Stopping
        || found->second->fence != fence)
        return nullptr;
    return found->second.get();
}

void Recorder::stopNetwork(Recording& recording)
{
    if (recording.networkStopping)
        return;
    recording.networkStopping = true;
    const std::shared_ptr<WriterInbox> inbox = m_inbox;
    // Serves networkStopped purely as an identity to compare, not to read through.
    Recording* stopped = &recording;
    // The callback runs on the resolver thread, so it posts through the inbox instead of changing
    // the recorder from there.
    recording.network->requestStop(
        [inbox, this, stopped] { inbox->post([this, stopped] { networkStopped(stopped); }); });
}

// The recording is in one of two places. In m_recordings its writer is not done, so it is only
// marked and writerFinished releases it later; in m_releasing the writer's part is over and it is
// released here.
void Recorder::networkStopped(Recording* stopped)
{
    std::unique_ptr<Recording> released; // its threads are done: joined at once, after the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_recordings) {
        Recording& recording = *entry.second;
        if (&recording != stopped)
            continue;
        recording.networkDone = true;
        // The readers count as one fence of a record_stop.
        if (recording.state == Recording::State::Stopping && --recording.fencesOpen == 0)
            endRecording(recording, QString(), false);
        return;
    }
    for (auto it = m_releasing.begin(); it != m_releasing.end(); ++it) {
        if (it->get() == stopped) {
            released = std::move(*it);
            m_releasing.erase(it);
            return;
        }
    }
}

// The number alone identifies the recording, as m_lastFence gives each stop its own. A fence that
// passes after the stop bound finds the recording Closing and is dropped.
void Recorder::fencePassed(quint64 fence, TapFeeder* feeder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_recordings) {
        Recording& recording = *entry.second;
        if (recording.state != Recording::State::Stopping || recording.fence != fence)
            continue;
        // What the thread takes from here on is after the stop.
        for (LiveStream& stream : m_streams) {
            // Only this feeder's streams lose their route; the others keep theirs until their own
            // threads pass the fence.
            if (stream.feeder.lock().get() == feeder)
                removeRoute(stream, recording);
        }
        if (--recording.fencesOpen == 0)
            endRecording(recording, QString(), false);
        return;
    }
}

void Recorder::stopBoundPassed(const QString& appId, quint64 fence)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Recording* recording = stoppingWith(appId, fence);
    if (!recording)
        return;
    qWarning().noquote() << QStringLiteral("App %1 recording %2: an outlet thread did not hand "
                                           "over its samples in time; the file ends without them")
                                .arg(appId, recording->file);
    // No reason is given, so the end is told like that of any other record_stop.
    endRecording(*recording, QString(), false);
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
        stream.uid = uidOfInfoXml(lslXml);
    } else {
        Xdf::StreamOrigin origin;
        origin.uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        origin.createdAt = m_environment.clock();
        origin.hostname = QSysInfo::machineHostName();
        stream.header = Xdf::streamHeaderXml(description, origin);
    }
    stream.feeder = std::move(feeder);
    // Locked only now, so building the header does not hold up the threads that hand over samples.
    std::lock_guard<std::mutex> lock(m_mutex);
    const StreamId id = m_nextStream++;
    LiveStream& added = *m_streams.insert(id, stream);
    bool joined = false;
    for (auto& entry : m_recordings) {
        Recording& recording = *entry.second;
        // A recording that is Stopping takes no new streams: its fences are already out, and a
        // stream that begins now lies after the stop.
        if ((recording.state == Recording::State::Opening
             || recording.state == Recording::State::Open)
            && takes(recording, added)) {
            addToRecording(recording, added);
            joined = true;
        }
    }
    if (joined)
        publish();
    return id;
}

void Recorder::streamEnded(StreamId stream)
{
    // Its footer is written when the recording ends, with the others.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Its routes go with it, while its name and id stay with the recording. A fence its thread
    // passes later still counts, because fencePassed lowers the count whether or not it finds
    // streams.
    m_streams.remove(stream);
}

void Recorder::floatsHanded(StreamId id, const EegEmgSample* records, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto stream = m_streams.find(id);
    // The count must be above 0 before front and back are read from the stamps below.
    if (stream == m_streams.end() || stream->routes.isEmpty() || count <= 0)
        return;
    // A description may state more channels than a record has room for; the upper bound keeps the
    // encoder inside one record's values.
    const int channels = std::clamp(stream->description.channelCount, 0, EegEmgSample::maxChannels);
    // A member, so its memory is reused from call to call. Outlet threads share it, and the mutex
    // held here keeps them from overwriting each other's stamps.
    m_stamps.resize(std::size_t(count));
    for (int i = 0; i < count; ++i)
        m_stamps[std::size_t(i)] = records[i].stamp;
    // Encoded anew for each route, because a chunk carries the stream's id in its file: the same
    // stream may be 2 in the group's file and 5 in the remote control's.
    deliver(stream->routes, count, m_stamps.front(), m_stamps.back(), [&](std::uint32_t fileId) {
        return Xdf::floatSamplesChunk(fileId, records[0].values, channels, recordStride,
                                      m_stamps.data(), count);
    });
}

void Recorder::textsHanded(StreamId id, const QStringList& texts, double stamp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto stream = m_streams.find(id);
    if (stream == m_streams.end() || stream->routes.isEmpty())
        return;
    const int channels = std::max(stream->description.channelCount, 0);
    QList<QByteArray> utf8;
    // An index past the end yields an empty text, so 3 channels with 2 texts give a third, empty
    // value. Texts beyond the channel count are left out.
    for (int c = 0; c < channels; ++c)
        utf8.append(texts.value(c).toUtf8());
    deliver(stream->routes, 1, stamp, stamp, [&](std::uint32_t fileId) {
        return Xdf::stringSamplesChunk(fileId, utf8, channels, &stamp, 1);
    });
}

void Recorder::deliver(const QVector<Route>& routes, int count, double first, double last,
                       const std::function<QByteArray(std::uint32_t fileId)>& encode)
{
    // endRecording removes routes from the very list passed in, which would upset a loop running
    // over it. The copy shares its data until that happens, so it costs little.
    const QVector<Route> taking = routes; // a recording that ends leaves them
    for (const Route& route : taking) {
        if (!route.recording->writer->addSamples(route.fileId, encode(route.fileId), count,
                                                 first, last)) {
            // Ends this recording alone; others that take the same stream still get the samples.
            endRecording(*route.recording, QStringLiteral("the disk fell behind"), true);
            continue;
        }
        if (m_board)
            m_board->addSamples(count);
    }
}

void Recorder::unroute(const Recording& recording)
{
    for (LiveStream& stream : m_streams)
        removeRoute(stream, recording);
}

// The one place that sets Closing, called with the mutex held from outlet, reading or relay
// threads. It only asks for the end and joins nothing; writerFinished and networkStopped release
// the recording afterwards.
void Recorder::endRecording(Recording& recording, const QString& reason, bool dropQueued)
{
    recording.state = Recording::State::Closing;
    // Done before finish, so no outlet thread hands samples to a writer that is closing. Network
    // readers are turned away by the state set above.
    unroute(recording);
    // Its readers stop; the recording is released once they have.
    if (recording.network)
        stopNetwork(recording);
    recording.writer->finish(reason, dropQueued);
}

void Recorder::writerOpened(const QString& appId, bool ok, const QString& failure)
{
    std::unique_ptr<Recording> refused; // its thread is done; released after the lock
    quint64 startTicket = 0;
    quint64 stopTicket = 0;
    QString root;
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
        root = recording.root;
        file = recording.file;
        streams = recording.streamNames.join(QStringLiteral(", "));
        if (!ok) {
            unroute(recording);
            refused = std::move(found->second);
            m_recordings.erase(found);
            if (refused->network) {
                stopNetwork(*refused);
                // Its readers still reach the recording through their link, so it is kept until
                // networkStopped finds it here.
                m_releasing.push_back(std::move(refused));
            }
            publish();
        } else if (recording.state == Recording::State::Opening) {
            // A record_stop or an end that came during Opening has already moved the state on, and
            // that must not be undone.
            recording.state = Recording::State::Open;
        }
    }
    if (!ok) {
        answer(appId, startTicket, false, failure);
        // A record_stop that came before the file was created fails for the same reason as the
        // start.
        if (stopTicket)
            answer(appId, stopTicket, false, failure);
        return;
    }
    qInfo().noquote() << QStringLiteral("%1 recording started: %2 (streams: %3)")
                             .arg(ownerText(appId), QDir(root).filePath(file), streams);
    answer(appId, startTicket, true, file);
    if (!appId.isEmpty())
        Q_EMIT groupNotice(appId, QStringLiteral("record_started"), file);
}

// Reached from the writer's post and directly from finishAll. Whichever comes second finds the key
// gone and returns, so an end is told once.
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
        // Published after the erase, so the finished recording is off the board's list and its
        // final size is passed on separately.
        publish(end.bytes);
    }
    qInfo().noquote() << QStringLiteral("%1 recording ended: %2, %3 bytes, %4%5")
                             .arg(ownerText(appId), QDir(recording->root).filePath(recording->file))
                             .arg(end.bytes)
                             .arg(summary,
                                  end.reason.isEmpty() ? QString()
                                                       : QStringLiteral(" (") + end.reason
                                          + QLatin1Char(')'));
    // Ticket 0 means that something other than a record_stop ended the recording; a group then
    // learns of it through the notice alone.
    if (recording->stopTicket)
        answer(appId, recording->stopTicket, true, summary);
    if (!appId.isEmpty())
        Q_EMIT groupNotice(appId, QStringLiteral("record_stopped"),
                           end.reason.isEmpty()
                               ? recording->file
                               : recording->file + QStringLiteral(": ") + end.reason);
    // The writer's thread posted this as its last step; joining it takes no time. Network
    // readers still finishing their last pull are waited for without holding the relay.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Otherwise the recording is destroyed on return, after the lock: locals go in reverse order,
    // and the lock was declared later.
    if (recording->network && !recording->networkDone)
        m_releasing.push_back(std::move(recording));
}

void Recorder::publish(std::int64_t closedBytes)
{
    if (!m_board)
        return;
    // The whole list is rebuilt on each call, so callers change m_recordings or its stream names
    // first and publish afterwards, still under the mutex.
    QVector<RecordingBoard::Entry> entries;
    for (const auto& entry : m_recordings) {
        const Recording& recording = *entry.second;
        // Below the recordings folder as a relative path, elsewhere (the remote control's
        // root) in full.
        const QString file = QDir::cleanPath(recording.root) == QDir::cleanPath(m_settings.root)
            ? recording.file
            : QDir(recording.root).filePath(recording.file);
        entries.append(RecordingBoard::Entry{recording.appId, file,
                                             recording.startedMs,
                                             recording.writer->bytesCounter(),
                                             recording.streamNames});
    }
    m_board->publish(std::move(entries), closedBytes);
}
