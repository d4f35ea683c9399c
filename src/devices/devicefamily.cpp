#include "devices/devicefamily.h"

#include "lsl/deviceinfo.h"

const std::vector<DeviceFamily>& deviceFamilies()
{
    static const std::vector<DeviceFamily> families = {
        // 8-, 16- (two's complement) or 24-bit (offset binary) values, the client's names.
        {"RQ", 0x10, Value16Form::SignedLittleEndian, ChannelKind::Eeg, true,
         DescriptionForm::Full},
        // Compressed 16-bit values, 64 a packet at scale 1, numbered channels.
        {"KZRT", 0x88, Value16Form::Compressed, ChannelKind::Emg, false,
         DescriptionForm::FixedPacket, 64, 16, 1.0},
    };
    return families;
}

const DeviceFamily* findDeviceFamily(const QString& name)
{
    for (const DeviceFamily& family : deviceFamilies()) {
        if (name == QLatin1String(family.name))
            return &family;
    }
    return nullptr;
}
