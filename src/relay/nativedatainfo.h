#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct DeviceFamily;

// A device's packet layout as a client declares it with "native_data_info/...".
struct NativeDataInfo {
    const DeviceFamily* family = nullptr; // the family the description names
    qint32 typeCode = 0;
    qint32 samplesPerPacket = 0;
    qint32 channelCount = 0;
    qint32 sampleRate = 0;
    qint32 bitsPerValue = 0;
    double scale = 0.0;
    QString channelNames; // "|"-separated; families with named channels only
};

// Reads the parts of a "native_data_info/<family>/..." command (split at "/", empty parts
// kept) in the form of the family it names (DeviceFamily::description): for RQ
// typeCode/samplesPerPacket/channelCount/sampleRate/bitsPerValue/scale[/names], for KZRT
// typeCode/channelCount/sampleRate with 64 / channelCount samples of 16 bits per packet and
// scale 1.0. Numbers that do not read count as 0. A family not in the table or too few parts:
// none.
std::optional<NativeDataInfo> parseNativeDataInfo(const QStringList& parts);

// Channel names one description may carry, in characters: 64 names of 127 characters and the
// bars between them.
inline constexpr int maxChannelNamesLength = 8192;

// Whether the description can describe a packet that the decoder and the LSL bridge can hold:
// at least one sample per packet and no more than a lost-packet count can multiply; 8, 16 or
// 24 bits per value; a finite scale; a sample rate from 1 Hz to 100 kHz; 0 to 64 channels (at
// least one for a family whose fixed packet size is divided by it, KZRT); at most
// maxChannelNamesLength characters of channel names.
bool nativeDataInfoFits(const NativeDataInfo& info);
