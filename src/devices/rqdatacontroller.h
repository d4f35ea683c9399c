#pragma once

#include "devices/kzdatacontroller.h"

// Data controller of the RQ device family: packets of type code 0x10 in decoder slot 1, with
// 8-, 16- (two's complement) or 24-bit (offset binary) values and the client's channel names.
// Owned by the relay's member record; lives in the relay server thread.
class RQDataController : public KZDataController
{
    Q_OBJECT
public:
    static constexpr qint32 packetTypeCode = 0x10;
    static constexpr int slotIndex = 1;

    bool setDataInfo(qint32 typeCode, qint32 samplesPerPacket, qint32 channelCount,
                     qint32 sampleRate, qint32 bitsPerValue, double scale,
                     const QString& channelNames) override;
    void onNativeData(const QString& payload) override;
    void emitSamples(const QByteArray& packet, DecoderSlot& slot, qint32 offset,
                     qint32 sampleGap, qint32 lostSamples) override;
};
