#pragma once

#include "devices/bytereaders.h"

#include <QString>
#include <QtGlobal>

#include <vector>

// How a family's "native_data_info/<family>/..." description lays out its packets.
enum class DescriptionForm {
    // typeCode/samplesPerPacket/channelCount/sampleRate/bitsPerValue/scale, then the channel
    // names when the family takes them.
    Full,
    // typeCode/channelCount/sampleRate: a packet carries fixedValuesPerPacket values of
    // fixedBitsPerValue bits at scale fixedScale, as many whole samples as fit. A description
    // without channels cannot divide the packet, so it is refused.
    FixedPacket,
};

// One device family the hub decodes: the device type a member registers with (and the family
// a description names), the type code its packets start with, how it writes 16-bit values,
// the kind of its channels, and what its description carries. The rows belong to the table
// and live as long as the process; plain constant data, read from any thread.
struct DeviceFamily {
    const char* name;
    qint32 typeCode;
    Value16Form value16;
    int channelKind;     // ChannelKind
    bool namedChannels;  // the description's channel names label the channels (else numbered)
    DescriptionForm description;
    // FixedPacket descriptions only.
    qint32 fixedValuesPerPacket = 0;
    qint32 fixedBitsPerValue = 0;
    double fixedScale = 0.0;

    // Parts a description of this family needs, its command and family name included.
    int descriptionParts() const { return description == DescriptionForm::Full ? 8 : 5; }
};

// Every family, one row each, in a fixed order.
const std::vector<DeviceFamily>& deviceFamilies();

// The family a device type or a description names, compared case-sensitively; null for none.
const DeviceFamily* findDeviceFamily(const QString& name);
