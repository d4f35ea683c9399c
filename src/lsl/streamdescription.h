#pragma once

#include "lsl/deviceinfo.h"

#include <QList>
#include <QString>

// The LSL streams of one device as plain values: what is handed to liblsl, without liblsl.

// One element of a stream's XML metadata: either a text value or an element with children.
struct MetaElement {
    QString name;
    QString value;
    bool isValue = false;
    QList<MetaElement> children;

    static MetaElement text(const QString& name, const QString& value);
    static MetaElement element(const QString& name, const QList<MetaElement>& children = {});
    bool operator==(const MetaElement& other) const;
    bool operator!=(const MetaElement& other) const { return !(*this == other); }
};

struct StreamDescription {
    QString name;
    QString type;
    int channelCount = 0;
    double nominalRate = 0.0;
    int channelFormat = 0; // liblsl code: 1 float32, 3 string
    QString sourceId;
    QList<MetaElement> desc; // the children of the metadata root, in order
};

// A device's streams in the order they are built: Markers, then EEG (or EMG).
struct StreamDescriptions {
    StreamDescription markers;
    StreamDescription eeg;
};

// "EEG" for data type 2, "EMG" for 5, "UNKNOWN" otherwise.
QString streamTypeText(int dataType);

// A filter frequency as written in "center": "%.0f" + "Hz", or "%.1f" + "Hz" below 1.0 when
// `decimalBelowOne` (high- and lowpass; the notch never gets a decimal).
QString filterCenterText(double hz, bool decimalBelowOne);

// Appends "manufacturer", "model", "serial" and "version" to the description's metadata root,
// then the XDF acquisition block: "acquisition" with "manufacturer", "model", "serial_number"
// and "software" (the hub's "name" and "version").
void appendDeviceDesc(const DeviceInfo& info, StreamDescription& description);

// The "synchronization" block of a regular stream (XDF meta-data): "can_drop_samples" false,
// since lost packets are zero-filled in their place, and "time_base": "device_clock" when
// stamps follow the device's own clock, "nominal_rate" when they are the first arrival plus
// index / nominal rate. Measured figures (the device's effective rate, its clock error) are
// not known when a stream opens, and a stream's description cannot change afterwards.
MetaElement synchronizationDesc(const DeviceInfo& info);

StreamDescriptions describeStreams(const DeviceInfo& info);
