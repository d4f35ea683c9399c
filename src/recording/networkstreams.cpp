#include "recording/networkstreams.h"

#include "lsl/lslapi.h"
#include "recording/xdfformat.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <system_error>

namespace {

// How long opening a found stream may take: its full info, then its data connection.
constexpr double openTimeoutSeconds = 5.0;
// One time_correction call waits at most this long (a few round trips on a LAN take far less).
constexpr double offsetTimeoutSeconds = 1.0;
// A resolver forgets a stream it has not heard from for this long.
constexpr double forgetAfterSeconds = 5.0;
// Streams one resolver reports at most per look.
constexpr int maxResolved = 256;

QString textOf(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

ResolvedStream resolvedOf(const LslApi& api, LslStreamInfo info)
{
    ResolvedStream stream;
    stream.name = textOf(api.getName(info));
    stream.type = textOf(api.getType(info));
    stream.sourceId = textOf(api.getSourceId(info));
    stream.uid = textOf(api.getUid(info));
    stream.hostname = textOf(api.getHostname(info));
    stream.channelCount = api.getChannelCount(info);
    stream.channelFormat = api.getChannelFormat(info);
    stream.nominalRate = api.getNominalRate(info);
    return stream;
}

// One pull that does not wait, in the stream's own format: values (or texts and their
// lengths) and stamps; the count of values taken.
unsigned long pullOnce(const LslApi& api, LslInlet inlet, int format, char* values,
                       char** texts, uint32_t* lengths, double* stamps, unsigned long elements,
                       unsigned long samples, int32_t* ec)
{
    switch (format) {
    case LslFormat::Float32:
        return api.pullChunkF(inlet, reinterpret_cast<float*>(values), stamps, elements, samples,
                              0.0, ec);
    case LslFormat::Double64:
        return api.pullChunkD(inlet, reinterpret_cast<double*>(values), stamps, elements,
                              samples, 0.0, ec);
    case LslFormat::Int32:
        return api.pullChunkI(inlet, reinterpret_cast<int32_t*>(values), stamps, elements,
                              samples, 0.0, ec);
    case LslFormat::Int16:
        return api.pullChunkS(inlet, reinterpret_cast<int16_t*>(values), stamps, elements,
                              samples, 0.0, ec);
    case LslFormat::Int8:
        return api.pullChunkC(inlet, values, stamps, elements, samples, 0.0, ec);
    case LslFormat::Int64:
        return api.pullChunkL(inlet, reinterpret_cast<int64_t*>(values), stamps, elements,
                              samples, 0.0, ec);
    case LslFormat::String:
        return api.pullChunkBuf(inlet, texts, lengths, stamps, elements, samples, 0.0, ec);
    default:
        return 0;
    }
}

} // namespace

// What the resolver thread and the inlet threads share.
struct NetworkStreams::Shared {
    Settings settings;
    std::shared_ptr<NetworkFeed> feed;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;                  // guarded by mutex
    std::function<void()> stopped;          // guarded by mutex
    QHash<QString, KnownStream> known;      // guarded by mutex; by continuation key
    QHash<QString, std::uint32_t> fileIds;  // guarded by mutex; by continuation key
    QStringList names;                      // guarded by mutex
    std::vector<std::thread> readers;       // the resolver thread's own

    bool stopRequested()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
    void runResolver();
    void look(const std::vector<LslResolver>& resolvers);
    void read(LslStreamInfo info, const ResolvedStream& stream, const QString& key);
    // One inlet's reading until it stops or loses its stream.
    void pull(LslInlet inlet, const ResolvedStream& stream, std::uint32_t fileId);
};

NetworkStreams::NetworkStreams(const Settings& settings, std::shared_ptr<NetworkFeed> feed)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->settings = settings;
    m_shared->feed = std::move(feed);
}

NetworkStreams::~NetworkStreams()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_all();
    if (m_resolver.joinable())
        m_resolver.join();
}

bool NetworkStreams::available()
{
    return lslApi().canReadStreams();
}

QStringList NetworkStreams::missing(const QStringList& predicates,
                                    std::chrono::milliseconds bound, QString* invalid)
{
    const LslApi& api = lslApi();
    if (!api.canReadStreams())
        return predicates;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + bound;
    QStringList absent;
    for (const QString& predicate : predicates) {
        const double left =
            std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
        LslStreamInfo infos[4];
        const int32_t count =
            api.resolveByPred(infos, 4, predicate.toUtf8().constData(), 1, left);
        if (count < 0 && invalid && invalid->isEmpty())
            *invalid = predicate;
        for (int32_t k = 0; k < count; ++k)
            api.destroyStreamInfo(infos[k]);
        if (count <= 0)
            absent << predicate;
    }
    return absent;
}

QString NetworkStreams::invalid(const QStringList& predicates)
{
    const LslApi& api = lslApi();
    for (const QString& predicate : predicates) {
        LslStreamInfo infos[4];
        const int32_t count = api.resolveByPred(infos, 4, predicate.toUtf8().constData(), 0, 0.0);
        for (int32_t k = 0; k < count; ++k)
            api.destroyStreamInfo(infos[k]);
        if (count < 0)
            return predicate;
    }
    return QString();
}

bool NetworkStreams::start()
{
    const std::shared_ptr<Shared> shared = m_shared;
    try {
        m_resolver = std::thread([shared] { shared->runResolver(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void NetworkStreams::requestStop(std::function<void()> stopped)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->stopped = std::move(stopped);
    }
    m_shared->wake.notify_all();
}

QStringList NetworkStreams::names() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->names;
}

void NetworkStreams::Shared::runResolver()
{
    const LslApi& api = lslApi();
    std::vector<LslResolver> resolvers;
    if (settings.everything) {
        resolvers.push_back(api.createContinuousResolver(forgetAfterSeconds));
    } else {
        for (const QString& predicate : settings.predicates) {
            const LslResolver resolver = api.createContinuousResolverByPred(
                predicate.toUtf8().constData(), forgetAfterSeconds);
            if (resolver)
                resolvers.push_back(resolver);
            else
                qWarning().noquote() << "recording: liblsl refused the predicate" << predicate;
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        lock.unlock();
        look(resolvers);
        lock.lock();
        wake.wait_for(lock, settings.resolveInterval, [this] { return stopping; });
    }
    lock.unlock();
    for (const LslResolver resolver : resolvers)
        api.destroyContinuousResolver(resolver);
    // Each reader ends after its last pull; then the recording may end its file.
    for (std::thread& reader : readers)
        reader.join();
    readers.clear();
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> guard(mutex);
        done = std::move(stopped);
    }
    if (done)
        done();
}

void NetworkStreams::Shared::look(const std::vector<LslResolver>& resolvers)
{
    const LslApi& api = lslApi();
    for (const LslResolver resolver : resolvers) {
        LslStreamInfo infos[maxResolved];
        const int count = api.resolverResults(resolver, infos, maxResolved);
        for (int i = 0; i < count; ++i) {
            const ResolvedStream stream = resolvedOf(api, infos[i]);
            const QString key = continuationKey(stream);
            bool start = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                KnownStream& entry = known[key];
                const ResolvedAction action = resolvedAction(entry, stream.uid);
                if (action != ResolvedAction::Ignore && !stopping) {
                    entry.known = true;
                    entry.reading = true;
                    start = true;
                }
            }
            if (start && feed->isOwnStream(stream)) {
                // Never read: the recording takes the hub's own copy. It stays "reading" so
                // the rule ignores it from now on.
                start = false;
            }
            if (!start) {
                api.destroyStreamInfo(infos[i]);
                continue;
            }
            const LslStreamInfo info = infos[i];
            try {
                readers.emplace_back([this, info, stream, key] { read(info, stream, key); });
            } catch (const std::system_error&) {
                api.destroyStreamInfo(info);
                std::lock_guard<std::mutex> lock(mutex);
                known[key].reading = false;
            }
        }
    }
}

void NetworkStreams::Shared::read(LslStreamInfo info, const ResolvedStream& stream,
                                  const QString& key)
{
    const LslApi& api = lslApi();
    // Samples are taken with the sender's stamps as they came (no post-processing), and
    // liblsl's own recovery is off: a lost stream is found again by the resolver, so that a
    // restarted program continues the same stream of the file.
    const LslInlet inlet = api.createInlet(info, settings.inletBufferSeconds, 0, 0);
    api.destroyStreamInfo(info);
    // Lost while it was read: the resolver opens it again only as another instance. A stream
    // that could not be opened (it went before its info came, or a timeout) is tried again as
    // soon as the resolver reports it.
    bool lost = false;
    if (inlet) {
        int32_t ec = 0;
        const LslStreamInfo full = api.getFullInfo(inlet, openTimeoutSeconds, &ec);
        QByteArray header;
        if (full) {
            header = api.xml(full).toUtf8();
            api.destroyStreamInfo(full);
        }
        // The stream joins the file once its data connection is up: from then on every sample
        // it sends comes in, and the recording lists it.
        if (full && ec == LslError::None) {
            ec = 0;
            api.openStream(inlet, openTimeoutSeconds, &ec);
        }
        if (full && ec == LslError::None) {
            std::uint32_t fileId = 0;
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = !fileIds.contains(key);
                if (!first)
                    fileId = fileIds.value(key);
            }
            if (first) {
                fileId = feed->streamOpened(stream.name, header);
                std::lock_guard<std::mutex> lock(mutex);
                fileIds.insert(key, fileId);
                names.append(stream.name);
            } else {
                qInfo().noquote() << "recording: stream" << stream.name
                                  << "is back; it continues in the file";
            }
            pull(inlet, stream, fileId);
            lost = !stopRequested();
        }
        api.destroyInlet(inlet);
    }
    std::lock_guard<std::mutex> lock(mutex);
    KnownStream& entry = known[key];
    entry.reading = false;
    entry.lostUid = lost ? stream.uid : QString();
    if (lost)
        qInfo().noquote() << "recording: stream" << stream.name << "was lost";
}

void NetworkStreams::Shared::pull(LslInlet inlet, const ResolvedStream& stream,
                                  std::uint32_t fileId)
{
    const LslApi& api = lslApi();
    const int channels = std::max(stream.channelCount, 1);
    const int valueBytes = Xdf::channelFormatBytes(stream.channelFormat);
    const bool text = stream.channelFormat == LslFormat::String;
    if (!text && valueBytes == 0)
        return; // a format without values to store
    // A pull takes at most a quarter second of a regular stream, and 256 samples of an
    // irregular one; what is left is taken by the next pull at once.
    const int samples = std::clamp(int(stream.nominalRate / 4.0), 256, 16384);
    std::vector<double> stamps(std::size_t(samples), 0.0);
    std::vector<char> values(text ? 0 : std::size_t(samples) * std::size_t(channels)
                                 * std::size_t(valueBytes));
    std::vector<char*> strings(text ? std::size_t(samples) * std::size_t(channels) : 0);
    std::vector<uint32_t> lengths(strings.size(), 0);
    const unsigned long elements = static_cast<unsigned long>(samples) * unsigned(channels);

    using Clock = std::chrono::steady_clock;
    Clock::time_point nextOffset = Clock::now();
    for (;;) {
        const bool last = stopRequested(); // after a stop: one more pull of what the inlet holds
        int32_t ec = 0;
        if (!last && Clock::now() >= nextOffset) {
            const double offset = api.timeCorrection(inlet, offsetTimeoutSeconds, &ec);
            if (ec == LslError::None)
                feed->offsetMeasured(fileId, api.clock(), offset);
            else if (ec == LslError::Lost)
                return;
            nextOffset = Clock::now() + settings.offsetInterval;
        }
        // Everything the inlet holds now, a full buffer at a time; the pulls do not wait.
        unsigned long taken = 0;
        do {
            ec = 0;
            taken = pullOnce(api, inlet, stream.channelFormat, values.data(), strings.data(),
                             lengths.data(), stamps.data(), elements, unsigned(samples), &ec);
            const int count = int(taken / unsigned(channels));
            if (count <= 0)
                break;
            QByteArray chunk;
            if (text) {
                QList<QByteArray> utf8;
                utf8.reserve(count * channels);
                for (int k = 0; k < count * channels; ++k) {
                    utf8.append(QByteArray(strings[std::size_t(k)], int(lengths[std::size_t(k)])));
                    api.destroyString(strings[std::size_t(k)]);
                }
                chunk = Xdf::stringSamplesChunk(fileId, utf8, channels, stamps.data(), count);
            } else {
                chunk = Xdf::numericSamplesChunk(fileId, values.data(), valueBytes, channels,
                                                 stamps.data(), count);
            }
            if (!feed->samplesRead(fileId, std::move(chunk), count, stamps.front(),
                                   stamps[std::size_t(count) - 1]))
                return;
        } while (taken == elements);
        if (ec == LslError::Lost || last)
            return;
        // liblsl tells no one when samples arrive but by waking a blocked pull for each sample;
        // the inlet gathers them meanwhile, and this thread takes them in batches.
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, settings.pullInterval, [this] { return stopping; });
    }
}
