/*
 * Ties the shared decoding helpers to one device family: each override forwards its arguments and
 * adds the family's type code, slot or value form, so no decoding happens here.
 */
#include "devices/kzrtdatacontroller.h"

bool KZRTDataController::setDataInfo(qint32 typeCode, qint32 samplesPerPacket,
                                     qint32 channelCount, qint32 sampleRate, qint32 bitsPerValue,
                                     double scale, const QString&)
{
    // Another family's type code is accepted and ignored.
    if (typeCode == packetTypeCode)
        configure(m_slots[slotIndex], typeCode, samplesPerPacket, channelCount, sampleRate,
                  bitsPerValue, scale, ChannelKind::Emg, {});
    // Also true for a skipped type code, so the result does not show whether the slot was
    // configured.
    return true;
}

void KZRTDataController::onNativeData(const QString& payload)
{
    takeNativeData(payload, packetTypeCode, m_slots[slotIndex]);
}

void KZRTDataController::emitSamples(const QByteArray& packet, DecoderSlot& slot, qint32 offset,
                                     qint32 sampleGap, qint32 lostSamples)
{
    emitSlotSamples(packet, slot, offset, sampleGap, lostSamples, Value16Form::Compressed);
}
