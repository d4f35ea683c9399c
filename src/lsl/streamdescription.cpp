/*
 * Turns a DeviceInfo into plain value trees that describe its marker stream and its signal stream,
 * without calling liblsl. describeStreams is the entry point: it derives the names, has
 * baseDescription fill the common fields and the device's metadata, then adds the channel list and
 * the synchronization block to the signal stream alone. MetaElement nodes are either named texts
 * or named parents of further nodes, and no state is kept between calls.
 */
#include "lsl/streamdescription.h"

#include "base/appinfo.h"
#include "lsl/lslapi.h"

#include <cstdio>

namespace {

// A filter value at -1.0 or below means the channel has no such filter.
bool hasFilter(double hz)
{
    // Zero counts as a filter: a highpass of 0.0 is written as "0.0Hz", a notch of 0.0 as "0Hz".
    return hz > -1.0;
}

// The element is returned even when the channel has no filter; it then has no children.
MetaElement filtering(const ChannelInfo& channel)
{
    MetaElement element = MetaElement::element(QStringLiteral("filtering"));
    auto add = [&element](const char* name, double hz, bool decimalBelowOne) {
        if (hasFilter(hz))
            element.children << MetaElement::element(
                QLatin1String(name), {MetaElement::text(QStringLiteral("center"),
                                                        filterCenterText(hz, decimalBelowOne))});
    };
    // Only highpass and lowpass keep a decimal below 1 Hz; a notch is written in whole hertz.
    add("notch", channel.notch, false);
    add("highpass", channel.highpass, true);
    add("lowpass", channel.lowpass, true);
    return element;
}

MetaElement channelEntry(const QString& label, const QString& unit, const QString& type)
{
    return MetaElement::element(QStringLiteral("channel"),
                                {MetaElement::text(QStringLiteral("label"), label),
                                 MetaElement::text(QStringLiteral("unit"), unit),
                                 MetaElement::text(QStringLiteral("type"), type)});
}

StreamDescription baseDescription(const QString& name, const QString& type, int channelCount,
                                  double nominalRate, int format, const DeviceInfo& info)
{
    StreamDescription description;
    description.name = name;
    description.type = type;
    description.channelCount = channelCount;
    description.nominalRate = nominalRate;
    description.channelFormat = format;
    description.sourceId = info.serial;
    // Runs before any caller adds its own elements, so the device's entries come first in desc.
    appendDeviceDesc(info, description);
    return description;
}

} // namespace

MetaElement MetaElement::text(const QString& name, const QString& value)
{
    MetaElement element;
    element.name = name;
    element.value = value;
    // Tells a text with an empty value from an element without children, which otherwise hold the
    // same data.
    element.isValue = true;
    return element;
}

MetaElement MetaElement::element(const QString& name, const QList<MetaElement>& children)
{
    MetaElement element;
    element.name = name;
    element.children = children;
    return element;
}

// Recurses through the child lists, where order counts: the same children in another order compare
// unequal.
bool MetaElement::operator==(const MetaElement& other) const
{
    return name == other.name && value == other.value && isValue == other.isValue
        && children == other.children;
}

QString streamTypeText(int dataType)
{
    if (dataType == ChannelKind::Eeg)
        return QStringLiteral("EEG");
    if (dataType == ChannelKind::Emg)
        return QStringLiteral("EMG");
    return QStringLiteral("UNKNOWN");
}

// With decimalBelowOne, 0.5 gives "0.5Hz" and 0.96 rounds up to "1.0Hz"; from 1.0 on the decimal
// goes, so 1.0 gives "1Hz". Without it, 50.0 gives "50Hz".
QString filterCenterText(double hz, bool decimalBelowOne)
{
    // The C library's printf, not QString::asprintf: they round exact halves differently
    // (printf gives 0 for 0.5 under "%.0f", QString gives 1).
    const char* format = decimalBelowOne && hz < 1.0 ? "%.1f" : "%.0f";
    char text[64];
    // The size bound cuts a longer number to 63 characters and keeps the text terminated.
    std::snprintf(text, sizeof text, format, hz);
    return QString::fromLatin1(text) + QStringLiteral("Hz");
}

// Appends without clearing, so a second call on the same description would write every entry
// twice.
void appendDeviceDesc(const DeviceInfo& info, StreamDescription& description)
{
    const QString manufacturer = QStringLiteral("Kazmira");
    description.desc << MetaElement::text(QStringLiteral("manufacturer"), manufacturer)
                     << MetaElement::text(QStringLiteral("model"), info.model)
                     << MetaElement::text(QStringLiteral("serial"), info.serial)
                     << MetaElement::text(QStringLiteral("version"), info.appId);
    // The XDF meta-data block that recorders and importers read, with the software that made
    // the stream.
    const MetaElement software = MetaElement::element(
        QStringLiteral("software"),
        {MetaElement::text(QStringLiteral("name"), QLatin1String(AppInfo::productName)),
         MetaElement::text(QStringLiteral("version"), QLatin1String(AppInfo::version))});
    description.desc << MetaElement::element(
        QStringLiteral("acquisition"),
        {MetaElement::text(QStringLiteral("manufacturer"), manufacturer),
         MetaElement::text(QStringLiteral("model"), info.model),
         MetaElement::text(QStringLiteral("serial_number"), info.serial), software});
}

// can_drop_samples is fixed; only time_base depends on the device, through nominalStamps.
MetaElement synchronizationDesc(const DeviceInfo& info)
{
    return MetaElement::element(
        QStringLiteral("synchronization"),
        {MetaElement::text(QStringLiteral("can_drop_samples"), QStringLiteral("false")),
         MetaElement::text(QStringLiteral("time_base"),
                           info.nominalStamps ? QStringLiteral("nominal_rate")
                                              : QStringLiteral("device_clock"))});
}

StreamDescriptions describeStreams(const DeviceInfo& info)
{
    const QString type = streamTypeText(info.dataType);
    // Type EEG, appId A, model M and serial 7 give "EEG-A-M-7" for the signal stream and
    // "MARK-EEG-A-M-7" for its markers, so the two names differ only by the prefix.
    const QString suffix = type + QLatin1Char('-') + info.appId + QLatin1Char('-') + info.model
        + QLatin1Char('-') + info.serial;

    StreamDescriptions streams;
    // A nominal rate of 0.0 is how LSL marks an irregular rate: markers come whenever they occur.
    streams.markers = baseDescription(QStringLiteral("MARK-") + suffix, QStringLiteral("Markers"),
                                      1, 0.0, LslFormat::String, info);

    // The channel count is taken from eegChannelCount while the entries below come from
    // info.channels, so the two agree only if info does.
    streams.eeg = baseDescription(suffix, type, info.eegChannelCount,
                                  double(info.eegSampleRate), LslFormat::Float32, info);
    MetaElement eegChannels = MetaElement::element(QStringLiteral("channels"));
    for (const ChannelInfo& channel : info.channels) {
        // Channels of other kinds get no entry; the rest keep their order in info.channels.
        if (channel.type != ChannelKind::Eeg && channel.type != ChannelKind::Emg)
            continue;
        // Every channel is written with the stream's type, whatever its own kind.
        MetaElement entry = channelEntry(channel.label.trimmed(), channel.unit.trimmed(), type);
        entry.children << filtering(channel);
        eegChannels.children << entry;
    }
    streams.eeg.desc << eegChannels << synchronizationDesc(info);
    return streams;
}
