#pragma once

#include "lsl/deviceinfo.h"

#include <QObject>
#include <QString>

// LSL bridge of one streaming device: bounded sample buffers fed by the controller's signals
// (direct connections, so the slots run in the emitting relay thread) and a push thread
// (LSLThread) that publishes them as LSL streams. Owned by its data controller, created and
// destroyed in the relay server thread.
class LSLServer : public QObject
{
    Q_OBJECT
public:
    explicit LSLServer(QObject* parent = nullptr);
    ~LSLServer() override;

    bool start(const DeviceInfo& info);
    bool startOrUpdate(const DeviceInfo& info);
    void close();
    void runPushLoop();

Q_SIGNALS:
    void addAdsData(double time, double* adsdata);
    void addImuData(int kind, double time, double* data);
    void addEvent(int kind, double time, const QString& text);

public Q_SLOTS:
    void onAddAdsData(double time, double* adsdata);
    void onAddIMUData(int kind, double time, double* data);
    void onAddEvent(int kind, double time, const QString& text);
};
