/*
 * Turns a split description command into numbers and then judges them in a separate step. Parsing
 * fails only on an unknown family or missing parts, so a result may still hold unusable values
 * until nativeDataInfoFits accepts it.
 */
#include "relay/nativedatainfo.h"

#include "devices/bytereaders.h"
#include "devices/devicefamily.h"

#include <cmath>

std::optional<NativeDataInfo> parseNativeDataInfo(const QStringList& parts)
{
    if (parts.size() < 2)
        return std::nullopt;
    const DeviceFamily* family = findDeviceFamily(parts.at(1));
    // The family decides how many parts are needed; this check keeps the at() calls below within
    // the list.
    if (!family || parts.size() < family->descriptionParts())
        return std::nullopt;
    // toInt/toDouble give 0 for text that is no number (and for numbers out of range).
    const auto number = [&](int index) { return parts.at(index).toInt(); };
    NativeDataInfo info;
    info.family = family;
    info.typeCode = number(2);
    switch (family->description) {
    case DescriptionForm::Full:
        info.samplesPerPacket = number(3);
        info.channelCount = number(4);
        info.sampleRate = number(5);
        info.bitsPerValue = number(6);
        info.scale = parts.at(7).toDouble();
        if (family->namedChannels && parts.size() >= 9)
            info.channelNames = parts.at(8);
        break;
    // The division drops any remainder: 64 values over 5 channels give 12 samples, and over 65
    // channels give 0, which is refused later.
    case DescriptionForm::FixedPacket:
        info.channelCount = number(3);
        info.sampleRate = number(4);
        // A count of 0 is refused by nativeDataInfoFits.
        info.samplesPerPacket =
            info.channelCount != 0 ? family->fixedValuesPerPacket / info.channelCount : 0;
        info.bitsPerValue = family->fixedBitsPerValue;
        info.scale = family->fixedScale;
        break;
    }
    return info;
}

bool nativeDataInfoFits(const NativeDataInfo& info)
{
    if (info.family && info.family->description == DescriptionForm::FixedPacket
        && info.channelCount <= 0)
        return false;
    if (info.samplesPerPacket <= 0 || bytesPerValue(info.bitsPerValue) == 0
        || !std::isfinite(info.scale) || info.channelNames.size() > maxChannelNamesLength)
        return false;
    return decoderCanHold(info.samplesPerPacket, info.channelCount, info.sampleRate);
}
