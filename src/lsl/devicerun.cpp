#include "lsl/devicerun.h"

#include <QByteArray>
#include <QDebug>

#include <algorithm>
#include <utility>

DeviceRun::DeviceRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link,
                     const DeviceInfo& info, std::shared_ptr<PushTapLink> tap,
                     std::chrono::milliseconds idleConsumerRefresh)
    : OutletRun(api, std::move(link), idleConsumerRefresh), m_tap(std::move(tap)), m_info(info)
{
}

void DeviceRun::update(const DeviceInfo& info)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info = info;
    }
    wake();
}

template <typename Record>
int DeviceRun::append(BoundedFifo<Record>& buffer, Record* records, std::size_t count)
{
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < count; ++i)
            dropped += buffer.append(std::move(records[i])) ? 1 : 0;
    }
    wake();
    return dropped;
}

int DeviceRun::appendEeg(std::vector<EegEmgSample>& records)
{
    return append(m_eeg, records.data(), records.size());
}

int DeviceRun::appendMarkers(std::vector<MarkerSample>& records)
{
    return append(m_markers, records.data(), records.size());
}

bool DeviceRun::waitsForChannels()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitingForChannels && !m_stop && m_info.eegChannelCount == 0;
}

bool DeviceRun::requestFence(quint64 fence)
{
    return queueFence(fence);
}

bool DeviceRun::waitForChannels(DeviceInfo* info)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waitingForChannels = true;
    m_wake.wait(lock, [this] { return m_stop || m_info.eegChannelCount != 0; });
    m_waitingForChannels = false;
    *info = m_info;
    return !m_stop;
}

void DeviceRun::openOutlets()
{
    qDebug() << "start: " << m_api.clock();
    // A stop while waiting still opens and announces the streams once, with their start
    // samples, before the run ends.
    DeviceInfo info;
    waitForChannels(&info);

    // Without liblsl, or when a description cannot be created, the run opens nothing: it still
    // takes every record and drops it until the stop.
    QString error;
    if (!m_api.available)
        return;
    if (!buildStreamInfos(m_api, info, m_infos, &error)) {
        qDebug().noquote() << error;
        return;
    }
    const QStringList names{QString::fromUtf8(m_api.getName(m_infos.eeg)),
                            QString::fromUtf8(m_api.getName(m_infos.markers))};
    if (!claimNames(names))
        return;
    openWatched(m_eegOutlet, m_infos.eeg);
    openWatched(m_markerOutlet, m_infos.markers);
    // The copy begins with the streams as their outlets opened, from the same description.
    if (m_tap) {
        const StreamDescriptions streams = describeStreams(info);
        if (m_eegOutlet.isOpen())
            m_tapEeg = m_tap->streamBegan(info.appId, streams.eeg,
                                          m_api.outletXml(m_eegOutlet.handle), weak_from_this());
        if (m_markerOutlet.isOpen())
            m_tapMarkers =
                m_tap->streamBegan(info.appId, streams.markers,
                                   m_api.outletXml(m_markerOutlet.handle), weak_from_this());
    }

    // The start samples go out whether or not a consumer is there; the copy takes them too.
    const double t0 = m_api.clock();
    const char* startText = "start";
    const uint32_t startLength = 5;
    if (m_tapMarkers != PushTap::noStream)
        m_tap->textsHanded(m_tapMarkers, QStringList{QString::fromLatin1(startText)}, t0);
    m_api.pushSampleBuftp(m_markerOutlet.handle, &startText, &startLength, t0, 1);
    EegEmgSample zeros;
    zeros.stamp = t0;
    if (m_tapEeg != PushTap::noStream)
        m_tap->floatsHanded(m_tapEeg, &zeros, 1);
    m_api.pushSampleFtp(m_eegOutlet.handle, zeros.values, t0, 1);

    // Announced once the start samples are out and copied: a member that hears of the streams
    // and starts a recording gets what follows them, never the start samples by chance.
    for (const QString& name : names)
        announce(info.appId, name);
}

bool DeviceRun::holdsRecords() const
{
    return !m_eeg.isEmpty() || !m_markers.isEmpty();
}

void DeviceRun::takeRecords()
{
    std::swap(m_eeg, m_takenEeg);
    std::swap(m_markers, m_takenMarkers);
}

// Before anything goes to liblsl, so a sample an inlet has is in the copy. Every taken record is
// copied, with a consumer or without: what the buffers dropped never is.
void DeviceRun::copyTaken()
{
    if (!m_tap)
        return;
    if (m_tapEeg != PushTap::noStream) {
        for (int i = 0; i < m_takenEeg.size();) {
            const auto [first, count] = m_takenEeg.span(i);
            m_tap->floatsHanded(m_tapEeg, first, count);
            i += count;
        }
    }
    if (m_tapMarkers != PushTap::noStream) {
        for (int i = 0; i < m_takenMarkers.size(); ++i) {
            const MarkerSample& marker = m_takenMarkers.at(i);
            m_tap->textsHanded(m_tapMarkers, QStringList{marker.text}, marker.stamp);
        }
    }
    passTakenFences(*m_tap, this);
}

namespace {

// Pushes the taken records as one chunk, each with its own time stamp, when `push`; drops them
// either way. True when they were pushed.
bool pushFloats(const LslApi& lsl, const StreamOutlet& outlet, bool push,
                BoundedFifo<EegEmgSample>& taken, std::vector<float>& values,
                std::vector<double>& stamps)
{
    const int count = taken.size();
    if (count == 0)
        return false;
    push = push && outlet.isOpen();
    if (push) {
        const int channels = std::clamp(outlet.channelCount, 0, EegEmgSample::maxChannels);
        values.resize(std::size_t(count) * std::size_t(channels));
        stamps.resize(std::size_t(count));
        float* out = values.data();
        for (int i = 0; i < count; ++i) {
            const EegEmgSample& record = taken.at(i);
            out = std::copy(record.values, record.values + channels, out);
            stamps[std::size_t(i)] = record.stamp;
        }
        lsl.pushFloatChunk(outlet.handle, values.data(), channels, count, stamps.data(), 1);
    }
    taken.dropAll();
    return push;
}

} // namespace

bool DeviceRun::pushTaken()
{
    copyTaken();
    bool pushed = pushFloats(m_api, m_eegOutlet, hasConsumer(m_eegOutlet), m_takenEeg, m_values,
                             m_stamps);

    const int count = m_takenMarkers.size();
    if (count > 0 && m_markerOutlet.isOpen() && hasConsumer(m_markerOutlet)) {
        m_texts.clear();
        m_pointers.clear();
        m_lengths.clear();
        m_stamps.clear();
        for (int i = 0; i < count; ++i) {
            m_texts.push_back(m_takenMarkers.at(i).text.toUtf8());
            m_stamps.push_back(m_takenMarkers.at(i).stamp);
        }
        for (const QByteArray& text : m_texts) {
            m_pointers.push_back(text.constData());
            m_lengths.push_back(uint32_t(text.size()));
        }
        m_api.pushStringChunk(m_markerOutlet.handle, m_pointers.data(), m_lengths.data(), count,
                              m_stamps.data(), 1);
        pushed = true;
    }
    m_takenMarkers.dropAll();
    return pushed;
}

void DeviceRun::clearRecords()
{
    m_eeg.clear();
    m_markers.clear();
}

void DeviceRun::closeOutlets()
{
    qDebug() << "end: " << m_api.clock();
    if (m_tapEeg != PushTap::noStream)
        m_tap->streamEnded(m_tapEeg);
    if (m_tapMarkers != PushTap::noStream)
        m_tap->streamEnded(m_tapMarkers);
    m_markerOutlet.close();
    m_eegOutlet.close();
    m_infos.release();
}
