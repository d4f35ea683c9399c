#pragma once

#include "lsl/deviceinfo.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class LSLServer;

// Decoding state of one packet stream of a device.
struct DecoderSlot {
    qint32 packetCount = 0;  // packets accounted for since the last restart, received and lost
    qint32 lastSequence = 0; // sequence number of the last packet accounted for (0..65535)
    qint32 typeCode = 0;
    qint32 bitsPerValue = 0;
    qint32 sampleRate = 0;
    qint32 channelCount = 0;
    qint32 samplesPerPacket = 0;
    double scale = 0.0;
    bool enabled = false;
};

// Base of the per-device data controllers: turns a device's native packets into time-stamped
// samples for the LSL bridge it owns. Created by the relay for a member whose device type names
// a family; lives in and is only called from the relay server thread.
class KZDataController : public QObject
{
    Q_OBJECT
public:
    static constexpr int slotCount = 6;

    KZDataController();
    ~KZDataController() override;

    virtual void setupStream(const QString& appId, const QString& model, const QString& serial) = 0;
    virtual bool setDataInfo(qint32 typeCode, qint32 samplesPerPacket, qint32 channelCount,
                             qint32 sampleRate, qint32 bitsPerValue, double scale,
                             const QString& channelNames) = 0;
    virtual void onNativeData(const QString& payload) = 0;
    virtual bool processPacket(const QByteArray& packet, DecoderSlot& slot, qint32 headerLength,
                               qint32 sampleGap) = 0;
    virtual void emitSamples(const QByteArray& packet, DecoderSlot& slot, qint32 offset,
                             qint32 sampleGap, qint32 lostSamples) = 0;

    void resetCounters();

    LSLServer* bridge() const { return m_bridge; }
    const DeviceInfo& deviceInfo() const { return m_deviceInfo; }

protected:
    DecoderSlot m_slots[slotCount];
    LSLServer* m_bridge = nullptr;
    DeviceInfo m_deviceInfo;
};
