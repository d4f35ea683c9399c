#include "relay/nativedatainfo.h"

#include "devices/bytereaders.h"

#include <cmath>

std::optional<NativeDataInfo> parseNativeDataInfo(const QStringList& parts)
{
    // toInt/toDouble give 0 for text that is no number (and for numbers out of range).
    const auto number = [&](int index) { return parts.at(index).toInt(); };
    NativeDataInfo info;
    if (parts.size() >= 8 && parts.at(1) == QLatin1String("RQ")) {
        info.family = parts.at(1);
        info.typeCode = number(2);
        info.samplesPerPacket = number(3);
        info.channelCount = number(4);
        info.sampleRate = number(5);
        info.bitsPerValue = number(6);
        info.scale = parts.at(7).toDouble();
        if (parts.size() >= 9)
            info.channelNames = parts.at(8);
        return info;
    }
    if (parts.size() >= 5 && parts.at(1) == QLatin1String("KZRT")) {
        info.family = parts.at(1);
        info.typeCode = number(2);
        info.channelCount = number(3);
        info.sampleRate = number(4);
        // A packet carries at most 64 values; a count of 0 is refused by nativeDataInfoFits.
        info.samplesPerPacket = info.channelCount != 0 ? 64 / info.channelCount : 0;
        info.bitsPerValue = 16;
        info.scale = 1.0;
        return info;
    }
    return std::nullopt;
}

bool nativeDataInfoFits(const NativeDataInfo& info)
{
    if (info.family == QLatin1String("KZRT") && info.channelCount <= 0)
        return false;
    if (info.samplesPerPacket <= 0 || bytesPerValue(info.bitsPerValue) == 0
        || !std::isfinite(info.scale) || info.channelNames.size() > maxChannelNamesLength)
        return false;
    return decoderCanHold(info.samplesPerPacket, info.channelCount, info.sampleRate);
}
