#include "recording/recordingwriter.h"

#include "base/filesync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>

#include <system_error>

namespace {

// How long the owner's end waits for a writer still finishing its file: its footers follow at
// once unless the disk hangs.
constexpr std::chrono::seconds finishBound{30};

// A batch of chunks is written with one call once it holds this much.
constexpr int writeBatchBytes = 1 << 20;

// The folder whose free space counts: the file's own, or the nearest one above it that exists
// (the participant's folders may not exist yet).
QString existingFolderOf(const QString& path)
{
    QString folder = QFileInfo(path).absolutePath();
    while (!QFileInfo(folder).isDir()) {
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            break;
        folder = above;
    }
    return folder;
}

// Removes the folders between `folder` and `kept` (its nearest ancestor that existed before),
// deepest first: a start that could not create its file leaves nothing behind. Only empty
// folders go.
void removeFoldersUpTo(const QString& folder, const QString& kept)
{
    QString current = QDir::cleanPath(folder);
    const QString stop = QDir::cleanPath(kept);
    while (current != stop && current.startsWith(stop + QLatin1Char('/'))) {
        if (!QDir().rmdir(current))
            return;
        current = QFileInfo(current).absolutePath();
    }
}

} // namespace

void WriterInbox::post(std::function<void()> notice)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_receiver)
        QMetaObject::invokeMethod(m_receiver, std::move(notice), Qt::QueuedConnection);
}

void WriterInbox::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = nullptr;
}

std::unique_ptr<RecordingWriter>
RecordingWriter::start(const QString& path, const QString& datetime,
                       const WriterSettings& settings, const Environment& environment,
                       std::shared_ptr<WriterInbox> inbox, OpenedNotice opened,
                       FinishedNotice finished)
{
    auto state = std::make_shared<State>();
    state->path = path;
    state->datetime = datetime;
    state->settings = settings;
    state->environment = environment;
    state->inbox = std::move(inbox);
    state->opened = std::move(opened);
    state->finished = std::move(finished);
    std::unique_ptr<RecordingWriter> writer(new RecordingWriter(state));
    try {
        writer->m_thread = std::thread([state] { state->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return writer;
}

RecordingWriter::~RecordingWriter()
{
    finish(QString(), false);
    if (waitFinished(finishBound))
        m_thread.join();
    else
        m_thread.detach(); // held by its disk; it owns its state and its inbox is detached
}

bool RecordingWriter::addStream(std::uint32_t stream, const QByteArray& headerXml,
                                bool ownClock)
{
    State::Item item;
    item.bytes = Xdf::streamHeaderChunk(stream, headerXml);
    item.stream = stream;
    item.header = true;
    item.ownClock = ownClock;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->finishing)
            return false;
        // A header always goes in: a stream without it would make its samples unreadable.
        m_state->queuedBytes += item.bytes.size();
        m_state->queue.push_back(std::move(item));
    }
    m_state->wake.notify_one();
    return true;
}

bool RecordingWriter::addSamples(std::uint32_t stream, QByteArray chunk, int count, double first,
                                 double last)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->finishing)
            return true;
        if (m_state->queuedBytes + chunk.size() > m_state->settings.maxQueuedBytes)
            return false;
        m_state->queuedBytes += chunk.size();
        State::Item item;
        item.bytes = std::move(chunk);
        item.stream = stream;
        item.count = count;
        item.first = first;
        item.last = last;
        m_state->queue.push_back(std::move(item));
    }
    m_state->wake.notify_one();
    return true;
}

void RecordingWriter::addClockOffset(std::uint32_t stream, double time, double offset)
{
    State::Item item;
    item.bytes = Xdf::clockOffsetChunk(stream, time, offset);
    item.stream = stream;
    item.offset = true;
    item.first = time;
    item.last = offset;
    {
        // Small and few (one per stream every few seconds): never refused, like a header.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->finishing)
            return;
        m_state->queuedBytes += item.bytes.size();
        m_state->queue.push_back(std::move(item));
    }
    m_state->wake.notify_one();
}

void RecordingWriter::finish(const QString& reason, bool dropQueued)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->finishing)
            return;
        m_state->finishing = true;
        m_state->finishReason = reason;
        m_state->dropQueued = dropQueued;
    }
    m_state->wake.notify_one();
}

std::int64_t RecordingWriter::bytesWritten() const
{
    return m_state->written.load();
}

std::shared_ptr<const std::atomic<std::int64_t>> RecordingWriter::bytesCounter() const
{
    return std::shared_ptr<const std::atomic<std::int64_t>>(m_state, &m_state->written);
}

WriterEnd RecordingWriter::result() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->end;
}

bool RecordingWriter::waitFinished(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->doneWake.wait_for(lock, bound, [this] { return m_state->done; });
}

void RecordingWriter::State::run()
{
    auto markDone = [this](const WriterEnd& result = WriterEnd()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            end = result;
            done = true;
        }
        doneWake.notify_all();
    };
    auto refuse = [this, &markDone](const QString& failure) {
        inbox->post([opened = opened, failure] { opened(false, failure); });
        markDone();
    };

    // Nothing is created when a start is refused.
    if (QFileInfo::exists(path))
        return refuse(QStringLiteral("the file exists"));
    const QString folder = QFileInfo(path).absolutePath();
    const QString existing = existingFolderOf(path);
    const std::int64_t freeAtStart = environment.freeBytes(existing);
    if (freeAtStart >= 0 && freeAtStart < settings.minFreeBytes)
        return refuse(QStringLiteral("too little free disk space"));
    if (!QDir().mkpath(folder)) {
        removeFoldersUpTo(folder, existing);
        return refuse(QStringLiteral("cannot create the folder"));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        const QString failure = QFile::exists(path)
            ? QStringLiteral("the file exists")
            : QStringLiteral("cannot create the file: ") + file.errorString();
        removeFoldersUpTo(folder, existing);
        return refuse(failure);
    }

    WriterEnd outcome;
    QString failure;
    auto put = [&](const QByteArray& bytes) {
        if (!failure.isEmpty() || bytes.isEmpty())
            return;
        const qint64 taken = file.write(bytes);
        if (taken != bytes.size()) {
            // A write the disk took only in part (a full disk) sets no error of its own. The
            // part is cut off again, so the file ends with a whole chunk and the space it held
            // may take the footers.
            failure = taken >= 0 ? QStringLiteral("write failed: the disk took only part of it")
                                 : QStringLiteral("write failed: ") + file.errorString();
            file.resize(outcome.bytes);
            return;
        }
        outcome.bytes += bytes.size();
        written.store(outcome.bytes);
    };
    put(Xdf::magic() + Xdf::fileHeaderChunk(datetime));
    if (!failure.isEmpty()) {
        file.close();
        file.remove();
        removeFoldersUpTo(folder, existing);
        return refuse(failure);
    }
    inbox->post([opened = opened] { opened(true, QString()); });

    // The streams whose headers are in the file, with what their footers will say.
    QMap<std::uint32_t, Xdf::StreamSummary>& streams = outcome.streams;
    QSet<std::uint32_t> foreignClock; // streams whose offsets are handed in
    auto addOffset = [&](std::uint32_t stream, Xdf::StreamSummary& summary, QByteArray& out) {
        const double now = environment.clock();
        out += Xdf::clockOffsetChunk(stream, now, 0.0);
        summary.clockOffsets.append({now, 0.0});
    };
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextBoundary = Clock::now() + settings.boundaryInterval;
    std::int64_t checkedAt = outcome.bytes;
    auto lowOnSpace = [&] {
        checkedAt = outcome.bytes;
        const std::int64_t free = environment.freeBytes(folder);
        return free >= 0 && free < settings.minFreeBytes;
    };

    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait_until(lock, nextBoundary, [this] { return finishing || !queue.empty(); });
        const bool ending = finishing;
        if (dropQueued) {
            queue.clear();
            queuedBytes = 0;
        }
        std::deque<Item> items;
        items.swap(queue);
        lock.unlock();

        QByteArray batch;
        std::int64_t taken = 0;
        for (Item& item : items) {
            taken += item.bytes.size();
            if (batch.size() >= writeBatchBytes) {
                put(batch);
                batch.clear();
            }
            batch += item.bytes;
            if (item.header) {
                Xdf::StreamSummary& summary = streams[item.stream];
                if (item.ownClock)
                    addOffset(item.stream, summary, batch);
                else
                    foreignClock.insert(item.stream);
            } else if (item.offset) {
                streams[item.stream].clockOffsets.append({item.first, item.last});
            } else {
                Xdf::StreamSummary& summary = streams[item.stream];
                if (summary.sampleCount == 0)
                    summary.firstStamp = item.first;
                summary.lastStamp = item.last;
                summary.sampleCount += std::uint64_t(item.count);
            }
        }
        items.clear();
        const bool boundaryDue = Clock::now() >= nextBoundary;
        if (boundaryDue && !ending) {
            for (auto stream = streams.begin(); stream != streams.end(); ++stream) {
                if (!foreignClock.contains(stream.key()))
                    addOffset(stream.key(), stream.value(), batch);
            }
            batch += Xdf::boundaryChunk();
        }
        put(batch);
        if (boundaryDue && failure.isEmpty()) {
            syncToDisk(file);
            nextBoundary = Clock::now() + settings.boundaryInterval;
        }
        if (failure.isEmpty()
            && (boundaryDue || outcome.bytes - checkedAt >= settings.freeSpaceCheckBytes)
            && lowOnSpace())
            failure = QStringLiteral("free disk space below the floor");

        lock.lock();
        queuedBytes -= taken;
        if (!failure.isEmpty() || (ending && queue.empty()))
            break;
    }
    outcome.reason = failure.isEmpty() ? finishReason : failure;
    finishing = true; // nothing more is taken
    queue.clear();
    queuedBytes = 0;
    lock.unlock();

    // The footers, after a last clock offset per stream. After a write failure they are tried
    // too: a disk that was full a moment ago may take them, and a file without them still
    // reads up to its last complete chunk.
    failure.clear();
    QByteArray tail;
    for (auto stream = streams.begin(); stream != streams.end(); ++stream) {
        if (!foreignClock.contains(stream.key()))
            addOffset(stream.key(), stream.value(), tail);
    }
    for (auto stream = streams.begin(); stream != streams.end(); ++stream)
        tail += Xdf::streamFooterChunk(stream.key(), Xdf::streamFooterXml(stream.value()));
    put(tail);
    syncToDisk(file);
    file.close();
    if (outcome.reason.isEmpty() && !failure.isEmpty())
        outcome.reason = failure;
    inbox->post([finished = finished, outcome] { finished(outcome); });
    markDone(outcome);
}
