#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A device's packet layout as a client declares it with "native_data_info/...".
struct NativeDataInfo {
    QString family; // "RQ" or "KZRT"
    qint32 typeCode = 0;
    qint32 samplesPerPacket = 0;
    qint32 channelCount = 0;
    qint32 sampleRate = 0;
    qint32 bitsPerValue = 0;
    double scale = 0.0;
    QString channelNames; // "|"-separated; RQ only
};

// Reads the parts of a "native_data_info/" command (split at "/", empty parts kept).
// RQ: typeCode/samplesPerPacket/channelCount/sampleRate/bitsPerValue/scale[/names];
// KZRT: typeCode/channelCount/sampleRate, with 64 / channelCount samples of 16 bits per packet
// and scale 1.0. Numbers that do not read count as 0. Another family or too few parts: none.
std::optional<NativeDataInfo> parseNativeDataInfo(const QStringList& parts);

// Whether the decoder and the LSL bridge can hold the description: a positive sample rate,
// 0 to 64 channels (at least one for KZRT, whose packet size is divided by it) and no more
// samples per packet than a lost-packet count can multiply.
bool nativeDataInfoFits(const NativeDataInfo& info);
