#pragma once

#include "devices/kzdatacontroller.h"

// Data controller of the KZRT device family: packets of type code 0x88 in decoder slot 0, with
// compressed 16-bit values, EMG channels and numbered labels (channel names are ignored).
// Owned by the relay's member record; lives in the relay server thread.
class KZRTDataController : public KZDataController
{
    Q_OBJECT
public:
    static constexpr qint32 packetTypeCode = 0x88;
    static constexpr int slotIndex = 0;

    bool setDataInfo(qint32 typeCode, qint32 samplesPerPacket, qint32 channelCount,
                     qint32 sampleRate, qint32 bitsPerValue, double scale,
                     const QString& channelNames) override;
    void onNativeData(const QString& payload) override;
    void emitSamples(const QByteArray& packet, DecoderSlot& slot, qint32 offset,
                     qint32 sampleGap, qint32 lostSamples) override;
};
