#pragma once

#include <QList>
#include <QString>

// Channel kinds, as used by ChannelInfo::type and DeviceInfo::dataType.
namespace ChannelKind {
inline constexpr int Eeg = 2;
inline constexpr int Emg = 5;
} // namespace ChannelKind

// One channel's description. Filters at -1.0 or below mean the channel has no such filter.
struct ChannelInfo {
    int type = 0;
    QString label;
    QString unit;
    int sampleRate = 0;
    double notch = -1.0;
    double highpass = -1.0;
    double lowpass = -1.0;
};

// The description of one streaming device, filled by its data controller and copied by value
// into its LSL bridge.
struct DeviceInfo {
    // The application group told about new streams; the stream names and the description's
    // "version" element carry it too.
    QString appId;
    QString serial;
    QString model;
    int dataType = 0; // 2 EEG, 5 EMG, anything else UNKNOWN
    int eegChannelCount = 0;
    int eegSampleRate = 0;
    QList<ChannelInfo> channels;
    // Samples are stamped at the nominal rate from the first packet's arrival rather than
    // where the device's own clock took them; said in the stream's synchronization block.
    bool nominalStamps = false;
};
