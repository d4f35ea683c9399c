#pragma once

#include "lsl/boundedfifo.h"
#include "lsl/deviceinfo.h"
#include "lsl/samplerecords.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>

#include <atomic>

struct LslApi;
class LSLThread;

// LSL bridge of one streaming device: bounded sample buffers fed by the controller's signals
// (direct connections, so the slots run in the emitting relay thread) and a push thread
// (LSLThread) that publishes them as LSL streams. Owned by its data controller, created and
// destroyed in the relay server thread.
class LSLServer : public QObject
{
    Q_OBJECT
public:
    // A buffer that reaches this many records drops its oldest one.
    static constexpr int bufferBound = 32000;

    explicit LSLServer(QObject* parent = nullptr);
    // Uses the given liblsl entry points instead of the process-wide ones; `api` must outlive
    // the push thread.
    explicit LSLServer(const LslApi& api, QObject* parent = nullptr);
    ~LSLServer() override;

    bool start(const DeviceInfo& info);
    bool startOrUpdate(const DeviceInfo& info);
    void close();
    void runPushLoop();

    // True when the push thread has taken every buffered record (or none was buffered).
    bool buffersEmpty();

Q_SIGNALS:
    void addAdsData(double time, double* adsdata);
    void addImuData(int kind, double time, double* data);
    void addEvent(int kind, double time, const QString& text);
    // Emitted in the push thread, once per outlet it opens, in opening order: the device's
    // application group and the stream's name.
    void streamOpened(const QString& appId, const QString& streamName);

public Q_SLOTS:
    void onAddAdsData(double time, double* adsdata);
    void onAddIMUData(int kind, double time, double* data);
    void onAddEvent(int kind, double time, const QString& text);

private:
    // Whether the slots take a sample now; hands out the channel counts of the bridge's own
    // description, read under stateMutex.
    bool acceptsSamples(int* adsChannelCount, int* imuChannelCount);
    bool waitingForChannels();
    void clearBuffers();

    // Never held together with bufferLock.
    QMutex stateMutex;
    LSLThread* thread = nullptr;
    DeviceInfo deviceInfo;
    std::atomic<double> timeBase{0.0};
    BoundedFifo<AdsSample> adsBuffer{bufferBound};
    BoundedFifo<ImuSample> imuBuffer{bufferBound};
    BoundedFifo<MarkerSample> markerBuffer{bufferBound};
    std::atomic<bool> running{false};
    // One permit while nobody works on the buffers: the lock of all three. Holders never log,
    // sleep or call liblsl while they hold it.
    QSemaphore bufferLock{0};
    const LslApi* api;
};
