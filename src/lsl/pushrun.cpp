#include "lsl/pushrun.h"

#include "lsl/lslapi.h"
#include "lsl/lslstreams.h"
#include "lsl/outletnames.h"

#include <QByteArray>
#include <QDebug>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

void PushNoticeLink::attach(QObject* receiver, PushNotices notices)
{
    auto shared = std::make_shared<const PushNotices>(std::move(notices));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = receiver;
    m_notices = std::move(shared);
}

void PushNoticeLink::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = nullptr;
    m_notices.reset();
}

void PushNoticeLink::post(std::function<void(const PushNotices&)> notice)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receiver)
        return;
    // Posted while the receiver cannot go away; if it goes before delivery, Qt drops the event.
    QMetaObject::invokeMethod(
        m_receiver, [notices = m_notices, notice = std::move(notice)] { notice(*notices); },
        Qt::QueuedConnection);
}

namespace {

// How long outlets that delivered data stay open after a stop's last push. liblsl hands a
// pushed sample to one send thread per consumer, which takes it from its queue and writes it;
// destroying the outlet shuts those consumers' sockets at once, so a sample not yet taken from
// the queue is lost. A send thread takes its sample within microseconds unless the machine is
// starved; the bound keeps a stop short.
constexpr std::chrono::milliseconds outletLinger{100};

// Scratch of one pass: the taken records packed as liblsl wants them.
struct Packed {
    std::vector<float> values;
    std::vector<double> stamps;
    std::vector<QByteArray> texts;
    std::vector<const char*> pointers;
    std::vector<uint32_t> lengths;
};

// Pushes the taken records as one chunk, each with its own time stamp, when the outlet has a
// consumer; drops them otherwise, so an unobserved stream never fills its buffer.
template <typename Record>
bool pushFloats(const LslApi& lsl, const StreamOutlet& outlet, bool consumers,
                BoundedFifo<Record>& taken, Packed& packed)
{
    const int count = taken.size();
    if (count == 0)
        return false;
    const bool push = outlet.isOpen() && consumers;
    if (push) {
        const int channels = std::clamp(outlet.channelCount, 0, Record::maxChannels);
        packed.values.resize(std::size_t(count) * std::size_t(channels));
        packed.stamps.resize(std::size_t(count));
        float* out = packed.values.data();
        for (int i = 0; i < count; ++i) {
            const Record& record = taken.at(i);
            out = std::copy(record.values, record.values + channels, out);
            packed.stamps[std::size_t(i)] = record.stamp;
        }
        lsl.pushFloatChunk(outlet.handle, packed.values.data(), channels, count,
                           packed.stamps.data(), 1);
    }
    taken.dropAll();
    return push;
}

bool pushMarkers(const LslApi& lsl, const StreamOutlet& outlet, bool consumers,
                 BoundedFifo<MarkerSample>& taken, Packed& packed)
{
    const int count = taken.size();
    if (count == 0)
        return false;
    const bool push = outlet.isOpen() && consumers;
    if (push) {
        packed.texts.clear();
        packed.pointers.clear();
        packed.lengths.clear();
        packed.stamps.clear();
        for (int i = 0; i < count; ++i) {
            packed.texts.push_back(taken.at(i).text.toUtf8());
            packed.stamps.push_back(taken.at(i).stamp);
        }
        for (const QByteArray& text : packed.texts) {
            packed.pointers.push_back(text.constData());
            packed.lengths.push_back(uint32_t(text.size()));
        }
        lsl.pushStringChunk(outlet.handle, packed.pointers.data(), packed.lengths.data(), count,
                            packed.stamps.data(), 1);
    }
    taken.dropAll();
    return push;
}

// Whether an open outlet has a consumer, asked once per pass, and the answer of the last pass.
struct ConsumerWatch {
    const StreamOutlet* outlet = nullptr;
    QString name;
    bool consumer = false;

    // Asks liblsl once; true when the answer differs from the last one.
    bool refresh(const LslApi& lsl)
    {
        const bool now = outlet->isOpen() && lsl.haveConsumers(outlet->handle) != 0;
        const bool changed = now != consumer;
        consumer = now;
        return changed;
    }
};

} // namespace

PushRun::PushRun(const LslApi& api, std::shared_ptr<PushNoticeLink> link, const DeviceInfo& info,
                 std::chrono::milliseconds idleConsumerRefresh)
    : m_api(api), m_link(std::move(link)), m_idleConsumerRefresh(idleConsumerRefresh),
      m_info(info)
{
}

void PushRun::update(const DeviceInfo& info)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info = info;
    }
    m_wake.notify_one();
}

void PushRun::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_stopRequested.store(true);
    m_wake.notify_one();
    OutletNames::wake();
}

template <typename Record>
int PushRun::append(BoundedFifo<Record>& buffer, Record* records, std::size_t count)
{
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < count; ++i)
            dropped += buffer.append(std::move(records[i])) ? 1 : 0;
    }
    m_wake.notify_one();
    return dropped;
}

int PushRun::appendEeg(std::vector<EegSample>& records)
{
    return append(m_eeg, records.data(), records.size());
}

int PushRun::appendImu(ImuSample&& record)
{
    return append(m_imu, &record, 1);
}

int PushRun::appendMarkers(std::vector<MarkerSample>& records)
{
    return append(m_markers, records.data(), records.size());
}

bool PushRun::buffersEmpty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeg.isEmpty() && m_imu.isEmpty() && m_markers.isEmpty();
}

bool PushRun::waitsForChannels()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitingForChannels && !m_stop && m_info.eegChannelCount == 0;
}

bool PushRun::waitForChannels(DeviceInfo* info)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waitingForChannels = true;
    m_wake.wait(lock, [this] { return m_stop || m_info.eegChannelCount != 0; });
    m_waitingForChannels = false;
    *info = m_info;
    return !m_stop;
}

void PushRun::clearBuffers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eeg.clear();
    m_imu.clear();
    m_markers.clear();
}

void PushRun::exec()
{
    const LslApi& lsl = m_api;
    qDebug() << "start: " << lsl.clock();
    m_link->post([](const PushNotices& notices) { notices.running(); });

    // A stop while waiting still opens and announces the streams once, with their start
    // samples, before the run ends.
    DeviceInfo info;
    waitForChannels(&info);

    // Without liblsl, or when a description cannot be created, the run opens nothing: the loop
    // below still takes every record and drops it until the stop.
    StreamInfoSet infos(lsl);
    StreamOutlet eeg(lsl);
    StreamOutlet aux(lsl);
    StreamOutlet markers(lsl);
    std::vector<ConsumerWatch> watches;
    QString error;
    QStringList names; // held from before the outlets open until after they close
    if (lsl.available && buildStreamInfos(lsl, info, infos, &error)) {
        names << QString::fromUtf8(lsl.getName(infos.eeg));
        if (infos.aux)
            names << QString::fromUtf8(lsl.getName(infos.aux));
        names << QString::fromUtf8(lsl.getName(infos.markers));
        // An earlier connection of the same device may still be closing outlets of these
        // names; a stop while waiting for them opens nothing.
        const bool waits = OutletNames::held(names.first());
        if (waits)
            qDebug().noquote() << "waiting for the earlier outlets of" << names.first()
                               << "to close";
        if (!OutletNames::claim(names, [this] { return m_stopRequested.load(); }))
            names.clear();
        else if (waits)
            qDebug().noquote() << "the earlier outlets of" << names.first() << "are closed";
    } else if (lsl.available) {
        qDebug().noquote() << error;
    }
    if (!names.isEmpty()) {
        auto openAndAnnounce = [&](StreamOutlet& outlet, LslStreamInfo description) {
            outlet.open(description);
            const QString name = QString::fromUtf8(lsl.getName(description));
            m_link->post([appId = info.appId, name](const PushNotices& notices) {
                notices.streamOpened(appId, name);
            });
            if (outlet.isOpen())
                watches.push_back(ConsumerWatch{&outlet, name, false});
        };
        openAndAnnounce(eeg, infos.eeg);
        if (infos.aux)
            openAndAnnounce(aux, infos.aux);
        openAndAnnounce(markers, infos.markers);

        const double t0 = lsl.clock();
        const char* startText = "start";
        const uint32_t startLength = 5;
        lsl.pushSampleBuftp(markers.handle, &startText, &startLength, t0, 1);
        const EegSample zeros;
        if (aux.isOpen())
            lsl.pushSampleFtp(aux.handle, zeros.values, t0, 1);
        lsl.pushSampleFtp(eeg.handle, zeros.values, t0, 1);
    }

    // Each pass takes everything buffered (swapping in the emptied buffers of the last pass)
    // and pushes it as one chunk per outlet.
    BoundedFifo<EegSample> eegSamples{bufferBound};
    BoundedFifo<ImuSample> imu{bufferBound};
    BoundedFifo<MarkerSample> marks{bufferBound};
    Packed packed;
    bool delivered = false; // something went to a consumer
    // One question per open outlet and pass; a change is reported, not every answer.
    auto refreshConsumers = [&]() {
        for (ConsumerWatch& watch : watches) {
            if (watch.refresh(lsl)) {
                m_link->post([name = watch.name, connected = watch.consumer](
                                 const PushNotices& notices) {
                    notices.consumerChanged(name, connected);
                });
            }
        }
    };
    auto holdsRecords = [this] {
        return !m_eeg.isEmpty() || !m_imu.isEmpty() || !m_markers.isEmpty();
    };
    auto ready = [&] { return m_stop || holdsRecords(); };
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (watches.empty()) {
            m_wake.wait(lock, ready);
        } else if (!m_wake.wait_for(lock, m_idleConsumerRefresh, ready)) {
            // The device is silent: a pass without records keeps the consumer flags true.
            lock.unlock();
            refreshConsumers();
            lock.lock();
            continue;
        }
        // A stop still pushes what the bridge accepted before it: the bridge refuses new
        // records from the stop on, so this ends after at most one more pass.
        if (m_stop && !holdsRecords())
            break;
        std::swap(m_eeg, eegSamples);
        std::swap(m_imu, imu);
        std::swap(m_markers, marks);
        lock.unlock();
        refreshConsumers();
        auto consumers = [&watches](const StreamOutlet& outlet) {
            for (const ConsumerWatch& watch : watches) {
                if (watch.outlet == &outlet)
                    return watch.consumer;
            }
            return false;
        };
        delivered = pushFloats(lsl, eeg, consumers(eeg), eegSamples, packed) || delivered;
        delivered = pushFloats(lsl, aux, consumers(aux), imu, packed) || delivered;
        delivered = pushMarkers(lsl, markers, consumers(markers), marks, packed) || delivered;
        lock.lock();
    }
    // liblsl offers no call that tells when its send queues are empty, so outlets that
    // delivered data stay open a short, bounded while after the last push.
    if (delivered)
        m_wake.wait_for(lock, outletLinger, [] { return false; });
    lock.unlock();

    // The streams close: a consumer they still had is gone with them.
    for (const ConsumerWatch& watch : watches) {
        if (watch.consumer) {
            m_link->post([name = watch.name](const PushNotices& notices) {
                notices.consumerChanged(name, false);
            });
        }
    }
    qDebug() << "end: " << lsl.clock();
    clearBuffers();
    aux.close();
    markers.close();
    eeg.close();
    if (!names.isEmpty())
        OutletNames::release(names);
    infos.release();
    m_link->post([](const PushNotices& notices) { notices.finished(); });
}
