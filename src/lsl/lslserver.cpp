#include "lsl/lslserver.h"

#include "lsl/lslapi.h"
#include "lsl/lslstreams.h"
#include "lsl/lslthread.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <mutex>

namespace {

// Holds the one permit of a buffer semaphore for a scope.
class BufferGuard
{
public:
    explicit BufferGuard(QSemaphore& lock) : m_lock(lock) { m_lock.acquire(); }
    ~BufferGuard() { m_lock.release(); }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

private:
    QSemaphore& m_lock;
};

// How long close waits for the push thread before it stops it by force, in 100 ms steps.
constexpr int closePolls = 9;
// How long close waits for a forcibly stopped thread to be gone.
constexpr unsigned long terminateWaitMs = 1000;

template <typename Record>
void copyValues(Record& record, const double* data, int channelCount)
{
    if (!data)
        return;
    const int count = std::clamp(channelCount, 0, Record::maxChannels);
    for (int i = 0; i < count; ++i)
        record.values[i] = float(data[i]);
}

// Appends under the buffer lock; the overflow line, if any, is written after the lock is given
// back.
template <typename Record>
void appendRecord(QSemaphore& lock, BoundedFifo<Record>& buffer, Record&& record,
                  const char* overflowText)
{
    bool dropped = false;
    {
        BufferGuard guard(lock);
        dropped = buffer.append(std::move(record));
    }
    if (dropped)
        qDebug() << overflowText;
}

// Opens the outlet and returns the stream's name for the announcement.
QString openOutlet(const LslApi& api, StreamOutlet& outlet, LslStreamInfo info)
{
    outlet.open(info);
    return QString::fromUtf8(api.getName(info));
}

std::atomic<int> g_activeRuns{0};

// How long the application's end waits for push threads that are still closing their outlets.
constexpr int exitWaitMs = 2000;

// Runs when the application object is destroyed: a run that close has let go may still be
// closing its outlets, and liblsl must not be torn down with the process under it.
void waitForEndingRuns()
{
    for (int i = 0; i < exitWaitMs && g_activeRuns.load() > 0; ++i)
        QThread::msleep(1);
}

} // namespace

int LSLThread::activeRuns()
{
    return g_activeRuns.load();
}

void LSLThread::run()
{
    ++g_activeRuns;
    server->runPushLoop();
    --g_activeRuns;
}

LSLServer::LSLServer(QObject* parent) : LSLServer(lslApi(), parent) {}

LSLServer::LSLServer(const LslApi& entryPoints, QObject* parent)
    : QObject(parent), api(&entryPoints)
{
    bufferLock.release();
    connect(this, &LSLServer::addAdsData, this, &LSLServer::onAddAdsData, Qt::DirectConnection);
    connect(this, &LSLServer::addImuData, this, &LSLServer::onAddIMUData, Qt::DirectConnection);
    connect(this, &LSLServer::addEvent, this, &LSLServer::onAddEvent, Qt::DirectConnection);
}

LSLServer::~LSLServer()
{
    close();
}

bool LSLServer::start(const DeviceInfo& info)
{
    LSLThread* created = nullptr;
    {
        QMutexLocker locker(&stateMutex);
        if (running)
            return true;
        if (thread)
            return false; // a thread exists but has not reported running yet
        deviceInfo = info;
        created = new LSLThread(this);
        created->setObjectName(QStringLiteral("lsl_thread_") + info.serial);
        // Deleted in this (its owner's) thread once it has finished, also after a forced stop.
        connect(created, &QThread::finished, created, &QObject::deleteLater);
        thread = created;
    }
    static std::once_flag exitWaitAdded;
    std::call_once(exitWaitAdded, [] { qAddPostRoutine(waitForEndingRuns); });
    created->start(QThread::HighPriority);
    while (!running) {
        // A thread that could not be created never reports running; do not poll forever.
        if (!created->isRunning() && !running) {
            QMutexLocker locker(&stateMutex);
            thread = nullptr;
            delete created;
            qDebug() << "lsl push thread could not be started";
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

bool LSLServer::startOrUpdate(const DeviceInfo& info)
{
    if (running) {
        {
            QMutexLocker locker(&stateMutex);
            deviceInfo = info;
        }
        QThread::msleep(100);
        return running;
    }
    return start(info);
}

void LSLServer::close()
{
    LSLThread* current = nullptr;
    {
        QMutexLocker locker(&stateMutex);
        current = thread;
    }
    if (!current)
        return;
    current->requestInterruption();
    qDebug() << "try close LSLServer";
    for (int i = 0; i < closePolls && running; ++i)
        QThread::msleep(100);

    bool forced = false;
    {
        QMutexLocker locker(&stateMutex);
        if (thread) {
            if (running) {
                qDebug() << "try close LSLServer1";
                thread->terminate();
                running = false;
                forced = true;
            }
            thread = nullptr;
        }
    }
    if (forced) {
        // The object is deleted only by events of this thread, so it is still there. A
        // cancelled run never counts itself out.
        if (current->wait(terminateWaitMs))
            --g_activeRuns;
        // A thread stopped while it held the buffers must not leave them locked.
        if (bufferLock.available() == 0)
            bufferLock.release();
    }
}

bool LSLServer::buffersEmpty()
{
    BufferGuard guard(bufferLock);
    return adsBuffer.isEmpty() && imuBuffer.isEmpty() && markerBuffer.isEmpty();
}

void LSLServer::clearBuffers()
{
    BufferGuard guard(bufferLock);
    adsBuffer.clear();
    imuBuffer.clear();
    markerBuffer.clear();
}

bool LSLServer::acceptsSamples(int* adsChannelCount, int* imuChannelCount)
{
    QMutexLocker locker(&stateMutex);
    if (!running || !thread || thread->isInterruptionRequested())
        return false;
    if (adsChannelCount)
        *adsChannelCount = deviceInfo.adsChannelCount;
    if (imuChannelCount)
        *imuChannelCount = deviceInfo.imuChannelCount;
    return true;
}

bool LSLServer::waitingForChannels()
{
    QMutexLocker locker(&stateMutex);
    return deviceInfo.adsChannelCount == 0;
}

void LSLServer::onAddAdsData(double time, double* adsdata)
{
    // A sample at time 0.0 starts (or restarts) the device's clock: anchor it to the LSL clock,
    // even while the bridge is not running.
    if (time == 0.0)
        timeBase.store(api->clock());
    int channelCount = 0;
    if (!acceptsSamples(&channelCount, nullptr))
        return;
    AdsSample record;
    copyValues(record, adsdata, channelCount);
    record.time = time;
    appendRecord(bufferLock, adsBuffer, std::move(record), "lsl ads buffer overflow!");
}

void LSLServer::onAddIMUData(int kind, double time, double* data)
{
    if (kind != 1)
        return;
    int channelCount = 0;
    if (!acceptsSamples(nullptr, &channelCount))
        return;
    ImuSample record;
    copyValues(record, data, channelCount);
    record.time = time;
    appendRecord(bufferLock, imuBuffer, std::move(record), "lsl imu buffer overflow!");
}

void LSLServer::onAddEvent(int kind, double time, const QString& text)
{
    Q_UNUSED(kind)
    qDebug() << "add event" << time << " " << text;
    if (text.isEmpty())
        return;
    if (!acceptsSamples(nullptr, nullptr))
        return;
    appendRecord(bufferLock, markerBuffer, MarkerSample{text, time}, "lsl mark buffer overflow!");
}

void LSLServer::runPushLoop()
{
    // Everything the end phase needs is local: once `running` is cleared the owner may destroy
    // this object while the outlets are still being closed.
    const LslApi& lsl = *api;
    QThread* const self = QThread::currentThread();

    clearBuffers();
    {
        QMutexLocker locker(&stateMutex);
        running = true;
    }
    qDebug() << "start: " << lsl.clock();
    while (!self->isInterruptionRequested() && waitingForChannels())
        QThread::msleep(100);
    DeviceInfo info;
    {
        QMutexLocker locker(&stateMutex);
        info = deviceInfo;
    }

    // Without liblsl, or when a description cannot be created, the run opens nothing: the loop
    // below still drains the buffers and drops every record until close.
    StreamInfoSet infos(lsl);
    StreamOutlet eeg(lsl);
    StreamOutlet aux(lsl);
    StreamOutlet markers(lsl);
    QString error;
    if (lsl.available && buildStreamInfos(lsl, info, infos, &error)) {
        qDebug() << "start1: " << lsl.clock();
        Q_EMIT streamOpened(info.appId, openOutlet(lsl, eeg, infos.eeg));
        if (infos.aux)
            Q_EMIT streamOpened(info.appId, openOutlet(lsl, aux, infos.aux));
        Q_EMIT streamOpened(info.appId, openOutlet(lsl, markers, infos.markers));
        qDebug() << "start2: " << lsl.clock();

        const double t0 = lsl.clock();
        const char* startText = "start";
        const uint32_t startLength = 5;
        lsl.pushSampleBuftp(markers.handle, &startText, &startLength, t0, 1);
        qDebug() << "start3: " << lsl.clock();
        const AdsSample zeros;
        if (aux.isOpen()) {
            lsl.pushSampleFtp(aux.handle, zeros.values, t0, 1);
            qDebug() << "start4: " << lsl.clock();
        }
        lsl.pushSampleFtp(eeg.handle, zeros.values, t0, 1);
        qDebug() << "start5: " << lsl.clock();
    } else if (lsl.available) {
        qDebug().noquote() << error;
    }

    AdsSample ads;
    ImuSample imu;
    MarkerSample marker;
    while (!self->isInterruptionRequested()) {
        bool hasAds = false;
        bool hasImu = false;
        bool hasMarker = false;
        {
            BufferGuard guard(bufferLock);
            hasAds = adsBuffer.takeFirst(ads);
            hasImu = imuBuffer.takeFirst(imu);
            hasMarker = markerBuffer.takeFirst(marker);
        }
        // Records for an outlet without consumers are dropped, so an unobserved stream never
        // fills its buffer.
        if (hasAds && eeg.isOpen() && lsl.haveConsumers(eeg.handle))
            lsl.pushSampleFtp(eeg.handle, ads.values, timeBase.load() + ads.time / 1000.0, 1);
        if (hasImu && aux.isOpen() && lsl.haveConsumers(aux.handle))
            lsl.pushSampleFtp(aux.handle, imu.values, timeBase.load() + imu.time / 1000.0, 1);
        if (hasMarker && markers.isOpen() && lsl.haveConsumers(markers.handle)) {
            const QByteArray text = marker.text.toUtf8();
            const char* data = text.constData();
            const uint32_t length = uint32_t(text.size());
            lsl.pushSampleBuftp(markers.handle, &data, &length,
                                timeBase.load() + marker.time / 1000.0, 1);
        }
        bool more = false;
        {
            BufferGuard guard(bufferLock);
            more = !adsBuffer.isEmpty() || !imuBuffer.isEmpty() || !markerBuffer.isEmpty();
        }
        if (!more && !self->isInterruptionRequested())
            QThread::msleep(1);
    }

    qDebug() << "end: " << lsl.clock();
    clearBuffers();
    aux.close();
    {
        QMutexLocker locker(&stateMutex);
        running = false;
    }
    // From here on nothing touches this object. The thread object deletes itself once
    // finished (connected in start); the outlets close and the descriptions are released as
    // the locals go.
    markers.close();
    eeg.close();
    infos.release();
}
