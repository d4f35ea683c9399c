/*
 * Turns one HubStatus into three texts: JSON, Prometheus metrics and an HTML page. The builders
 * read the status they are given and keep nothing between calls. Text from devices is escaped
 * where it enters the output: by Qt in the JSON, by label in the metrics, by cell or htmlEscaped
 * in the page. A figure that isn't known yet arrives as a negative number or an empty optional,
 * and becomes null in the JSON and a left-out sample in the metrics. The page's ids and data
 * attributes are what its script looks up, so the two have to change together.
 */
#include "status/statusreport.h"

#include "devices/devicetext.h"
#include "status/recordingtext.h"
#include "status/statuspagescript.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>

namespace {

// The JSON uses the same state text as the page's table and the metrics' state label, so a change
// to deviceStateText shows in the three outputs at once.
QString stateName(DeviceState state)
{
    return deviceStateText(state);
}

// Callers pass the test for "known" beside the value, mostly value >= 0, so that a negative marker
// reaches the reader as null and not as a measurement. With known false the value is ignored,
// whatever it holds.
QJsonValue numberOrNull(bool known, double value)
{
    return known ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

// A number, or null where the check could not measure it.
QJsonValue measured(bool known, double value)
{
    return known ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

// One object per channel, in channel order. The keys are present for unmeasured channels too, with
// null as the value, so a reader can rely on the shape.
QJsonArray checksJson(const DeviceSnapshot& device)
{
    QJsonArray checks;
    // The checks set the length of the list. The label is taken with value(c), which gives an
    // empty string when there are fewer labels than checks, where at(c) would be out of range.
    for (int c = 0; c < device.checks.size(); ++c) {
        const ChannelCheck& check = device.checks.at(c);
        // Gates the three mains figures together: a check that isn't known, or one with a mains
        // frequency of 0, gives null for the frequency, the share and the rms.
        const bool mains = check.known && check.mainsHz > 0;
        // The saturated share has a marker of its own: it can be negative while the check is
        // known, and is then null although rms and peak to peak are numbers.
        checks.append(QJsonObject{
            {QStringLiteral("channel"), device.channelLabels.value(c)},
            {QStringLiteral("word"), checkWord(check)},
            {QStringLiteral("flags"), QJsonArray::fromStringList(flagNames(check.flags))},
            {QStringLiteral("rms"), measured(check.known, check.rms)},
            {QStringLiteral("peak_to_peak"), measured(check.known, check.peakToPeak)},
            {QStringLiteral("saturated_share"),
             measured(check.known && check.saturatedShare >= 0, check.saturatedShare)},
            {QStringLiteral("mains_hz"), mains ? QJsonValue(check.mainsHz) : QJsonValue()},
            {QStringLiteral("mains_share"), measured(mains, check.mainsShare)},
            {QStringLiteral("mains_rms"), measured(mains, check.mainsRms)},
        });
    }
    return checks;
}

// Builds one entry of the "devices" list. The 64-bit counts are cast to double, the number type of
// JSON in Qt, which holds whole numbers exactly up to 2^53.
QJsonObject deviceJson(const DeviceSnapshot& device)
{
    QJsonArray streams;
    for (const StreamStatus& stream : device.streams)
        streams.append(QJsonObject{{QStringLiteral("name"), stream.name},
                                   {QStringLiteral("consumer"), stream.consumer}});
    // Asked once and kept, since the entry below needs both whether there is a value and the value
    // itself; the 0 from value_or is dropped by numberOrNull when there is none.
    const std::optional<double> clockError = clockErrorPpm(device);
    // Times arrive in milliseconds and leave in seconds: 1500 becomes 1.5, while -1 fails the test
    // beside it and becomes null. lost_percent is the device's own figure, the one the page shows
    // with the zero-filled samples and not with the lost packets.
    return QJsonObject{
        {QStringLiteral("id"), double(device.id)},
        {QStringLiteral("application"), device.appId},
        {QStringLiteral("model"), device.model},
        {QStringLiteral("serial"), device.serial},
        {QStringLiteral("state"), stateName(device.state)},
        {QStringLiteral("channels"), device.channelCount},
        {QStringLiteral("nominal_rate_hz"), device.nominalRate},
        {QStringLiteral("measured_rate_hz"),
         numberOrNull(device.measuredRate >= 0, device.measuredRate)},
        {QStringLiteral("clock_error_ppm"), numberOrNull(bool(clockError), clockError.value_or(0))},
        {QStringLiteral("lag_seconds"), numberOrNull(device.lagSeconds >= 0, device.lagSeconds)},
        {QStringLiteral("largest_lag_seconds"),
         numberOrNull(device.largestLagSeconds >= 0, device.largestLagSeconds)},
        {QStringLiteral("packets_received"), double(device.packetsReceived)},
        {QStringLiteral("samples_received"), double(device.samplesReceived)},
        {QStringLiteral("packets_lost"), double(device.packetsLost)},
        {QStringLiteral("samples_zero_filled"), double(device.samplesLost)},
        {QStringLiteral("late_packets"), double(device.latePackets)},
        {QStringLiteral("lost_percent"), device.lostPercent},
        {QStringLiteral("seconds_since_last_packet"),
         numberOrNull(device.msSinceLastPacket >= 0, double(device.msSinceLastPacket) / 1000.0)},
        {QStringLiteral("seconds_since_gone"),
         numberOrNull(device.msSinceGone >= 0, double(device.msSinceGone) / 1000.0)},
        {QStringLiteral("streams"), streams},
        {QStringLiteral("unit"), device.unit},
        {QStringLiteral("check_window_seconds"), device.checkWindowSeconds},
        {QStringLiteral("checks"), checksJson(device)},
        {QStringLiteral("flagged_channels"),
         QJsonObject{{QStringLiteral("flat"), countFlagged(device.checks, FlatFlag)},
                     {QStringLiteral("saturated"), countFlagged(device.checks, SaturatedFlag)},
                     {QStringLiteral("mains"), countFlagged(device.checks, MainsFlag)}}},
    };
}

// One object per open recording, in the order of the status; with none open the list is empty but
// still present in the JSON.
QJsonArray recordingsJson(const QVector<RecordingStatus>& recordings)
{
    QJsonArray list;
    for (const RecordingStatus& recording : recordings)
        list.append(QJsonObject{
            // The remote control's recording belongs to no group.
            {QStringLiteral("application"),
             recording.appId.isEmpty() ? QJsonValue() : QJsonValue(recording.appId)},
            {QStringLiteral("file"), recording.file},
            {QStringLiteral("elapsed_seconds"), double(recording.elapsedMs) / 1000.0},
            {QStringLiteral("size_bytes"), double(recording.bytes)},
            {QStringLiteral("streams"), QJsonArray::fromStringList(recording.streams)},
        });
    return list;
}

// One metric family: its HELP and TYPE lines, then its samples.
class MetricsWriter
{
public:
    // Has to be called once before the samples of the same name: the text format wants the lines
    // of one metric together under their HELP and TYPE. The help goes out unescaped, so it must
    // not contain a backslash or a line break.
    void family(const char* name, const char* type, const char* help)
    {
        // The arguments are handed over as name, help, type, unlike the parameter order, because
        // %2 is the help and %3 the type.
        m_text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                      .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    }
    // Appends one line to the current family. The labels must already be joined and escaped, as
    // label and deviceLabels return them; an empty string stands for a metric without labels.
    void sample(const char* name, const QString& labels, double value)
    {
        m_text += QLatin1String(name);
        // Without labels the braces are left out, so a count of 3 clients reads "kzm_relay_clients
        // 3".
        if (!labels.isEmpty())
            m_text += QLatin1Char('{') + labels + QLatin1Char('}');
        // The shortest form that reads back as the same double: 0.1 stays "0.1" and large counts
        // lose no digits to rounding. QString::number ignores the user's locale, so the decimal
        // sign is a point as the format requires.
        m_text += QLatin1Char(' ') + QString::number(value, 'g', QLocale::FloatingPointShortest) + QLatin1Char('\n');
    }
    // The conversion waits until here, so names and labels stay QString while the text grows and
    // the result is UTF-8, the encoding of the metrics format.
    QByteArray bytes() const { return m_text.toUtf8(); }

private:
    // The whole output so far; lines are appended and not reordered, so the order of calls is the
    // order of the text.
    QString m_text;
};

// Gives one name="value" pair with the value escaped. The name goes in as it is and must be a
// valid label name; the callers join several pairs with commas.
QString label(const char* name, const QString& value)
{
    return QLatin1String(name) + QStringLiteral("=\"") + prometheusLabelValue(value)
           + QLatin1Char('"');
}

// The identity of a device in the metrics, without braces so that callers can append a further
// label such as state or stream. newestPerLabels uses the same string as its key, so what counts
// as one device there is exactly what would be one series here.
QString deviceLabels(const DeviceSnapshot& device)
{
    return label("application", device.appId) + QLatin1Char(',') + label("model", device.model)
           + QLatin1Char(',') + label("serial", device.serial);
}

// The devices the metrics show: one per application, model and serial, the newest, so that a
// device that came back (and its gone entry) never make two series with the same labels.
QVector<const DeviceSnapshot*> newestPerLabels(const QVector<DeviceSnapshot>& devices)
{
    // Maps each label string to the index of its last device. insert replaces an earlier entry, so
    // the later one in the list wins, which makes it the newest as long as the list runs from old
    // to new.
    QHash<QString, int> newest;
    for (int i = 0; i < devices.size(); ++i)
        newest.insert(deviceLabels(devices.at(i)), i);
    // The pointers lead into the caller's vector, so they hold only while that vector lives and
    // isn't changed.
    QVector<const DeviceSnapshot*> chosen;
    for (int i = 0; i < devices.size(); ++i) {
        // A second pass keeps the order of the list, which a walk over the hash would not. With A,
        // B, A at 0, 1, 2 the hash holds A = 2 and B = 1, so index 0 is skipped and 1 and 2 are
        // kept.
        if (newest.value(deviceLabels(devices.at(i))) == i)
            chosen.append(&devices.at(i));
    }
    return chosen;
}

// The states the metrics write a series for. A state added to the enum has to be added here as
// well, or a device in it would show 0 for each state listed.
const DeviceState allStates[] = {DeviceState::WaitingForDescription, DeviceState::Streaming,
                                 DeviceState::Stopped, DeviceState::Gone};

// Gives one table cell from plain text. The text is escaped here, so callers must not escape it
// first; the class name is written as it is and should be a literal.
QString cell(const QString& text, const char* cssClass = nullptr)
{
    QString escaped = htmlEscaped(text);
    // Comes after the escaping, which would otherwise turn the br tags into visible text. It lets
    // callers put several lines in one cell, as the list of a recording's streams does.
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    if (cssClass)
        return QStringLiteral("<td class=\"%1\">%2</td>").arg(QLatin1String(cssClass), escaped);
    return QStringLiteral("<td>%1</td>").arg(escaped);
}

// The plain name shown to people, not yet escaped; its callers pass it through htmlEscaped before
// it goes into the page.
QString deviceName(const DeviceSnapshot& device)
{
    return device.appId + QLatin1Char(' ') + device.model + QLatin1Char(' ') + device.serial;
}

// One strip per device: a cell per channel with its word (coloured by its class) and level;
// the cell's title gives the channel's whole verdict. Data attributes carry the figures for
// scripts and tests.
QString checkStrips(const QVector<DeviceSnapshot>& devices)
{
    QString strips;
    for (const DeviceSnapshot& device : devices) {
        // A device without checks gets no strip at all, and the text for an empty result at the
        // end depends on that.
        if (device.checks.isEmpty())
            continue;
        // data-device carries the id, while the visible name is escaped because the application,
        // model and serial are free text.
        strips += QStringLiteral("<div class=\"strip\" data-device=\"%1\"><div class=\"who\">%2 "
                                 "<small>last %3 s</small></div><div class=\"cells\">")
                      .arg(QString::number(device.id), htmlEscaped(deviceName(device)),
                           QString::number(device.checkWindowSeconds));
        // Split so that line c is the title of channel c, which relies on checksDetailText giving
        // one line per channel. A missing line gives an empty title through value(c).
        const QStringList details =
            checksDetailText(device.channelLabels, device.checks, device.unit).split('\n');
        for (int c = 0; c < device.checks.size(); ++c) {
            const ChannelCheck& check = device.checks.at(c);
            const QString word = checkWord(check);
            // A channel without a label is shown by its number counted from 1, so index 0 becomes
            // "1". The live trace falls back in the same way, so the two name a channel alike.
            const QString label = device.channelLabels.value(c).isEmpty()
                                      ? QString::number(c + 1)
                                      : device.channelLabels.at(c);
            // The check word serves as the CSS class too, so it must match the classes in
            // signalStyle; "-" is no usable class name and becomes "unknown", while data-word
            // keeps the dash. An unknown channel has an empty data-rms, and a non-breaking space
            // holds its level line open so the cells keep one height. The eight texts go in with
            // one arg call, so a percent sign in a label isn't taken for a placeholder.
            strips += QStringLiteral("<span class=\"cell %1\" data-channel=\"%2\" data-word=\"%3\" "
                                     "data-rms=\"%4\" title=\"%5\">%6<b>%7</b><i>%8</i></span>")
                          .arg(word == QLatin1String("-") ? QStringLiteral("unknown") : word,
                               htmlEscaped(label), word,
                               check.known ? QString::number(check.rms, 'g', 6) : QString(),
                               htmlEscaped(details.value(c)), htmlEscaped(label), word,
                               check.known ? htmlEscaped(levelText(check.rms, device.unit))
                                           : QStringLiteral("&nbsp;"));
        }
        strips += QStringLiteral("</div></div>\n");
    }
    // Tested on the result and not on the device list, since devices may be present and yet have
    // been skipped for want of checks.
    if (strips.isEmpty())
        strips = QStringLiteral("<p>No device with channels.</p>\n");
    return strips;
}

// The devices whose trace the page can draw.
QString traceOptions(const QVector<DeviceSnapshot>& devices)
{
    // The option's value is the device id, which the script sends back as the device of its /trace
    // request. With no option the list has no value, and the script then shows a note in place of
    // asking.
    QString options;
    for (const DeviceSnapshot& device : devices) {
        if (device.channelCount > 0)
            options += QStringLiteral("<option value=\"%1\">%2</option>")
                           .arg(QString::number(device.id), htmlEscaped(deviceName(device)));
    }
    return options;
}

// The page's form of the clock error, with one decimal and a dash while it isn't known. An error
// of 0 is a measurement and reads "0.0".
QString clockErrorText(const DeviceSnapshot& device)
{
    const std::optional<double> ppm = clockErrorPpm(device);
    return ppm ? QString::number(*ppm, 'f', 1) : QStringLiteral("-");
}

} // namespace

// The one place that decides whether the clock error counts as known; the JSON, the metrics and
// the page ask here and not the field, so they agree on when it appears.
std::optional<double> clockErrorPpm(const DeviceSnapshot& device)
{
    // Known once the device's time base has seen enough of the run to measure its clock.
    if (!device.clockRateValid)
        return std::nullopt;
    return device.clockErrorPpm;
}

// Makes text fit for both element content and quoted attributes, which is why the two kinds of
// quote are replaced as well.
QString htmlEscaped(const QString& text)
{
    QString escaped;
    // Reserves for the common case where nothing needs replacing; the string still grows if
    // entities are added.
    escaped.reserve(text.size());
    // One pass over the source, so the ampersands of the entities written here aren't escaped
    // again: "a<b" becomes "a&lt;b". Characters made of two UTF-16 units pass through the default
    // branch unit by unit and stay whole.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        case '\'':
            escaped += QLatin1String("&#39;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Escapes the three characters that the metrics format treats specially inside a quoted label
// value; other characters, non-ASCII ones included, go through unchanged.
QString prometheusLabelValue(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    // A single pass again, so a backslash added before a quote isn't doubled afterwards: a"b
    // becomes a\"b. A raw line break would end the sample's line in the middle, hence the two
    // characters \n in its place.
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c == QLatin1Char('"'))
            escaped += QLatin1String("\\\"");
        else if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else
            escaped += c;
    }
    return escaped;
}

// Lists the devices as they come, gone ones included, without the reduction to one per label set
// that the metrics need. Entries with the same serial are told apart by their id.
QByteArray statusJson(const HubStatus& status)
{
    QJsonArray devices;
    for (const DeviceSnapshot& device : status.devices)
        devices.append(deviceJson(device));
    // QJsonObject keeps its keys sorted, so the output doesn't follow the order written here and
    // readers have to go by key. The start time is written in UTC with milliseconds, so 0 would
    // read 1970-01-01T00:00:00.000Z.
    const QJsonObject root{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("hub"),
         QJsonObject{
             {QStringLiteral("product"), status.product},
             {QStringLiteral("version"), status.version},
             {QStringLiteral("uptime_seconds"), double(status.uptimeMs) / 1000.0},
             {QStringLiteral("start_time"),
              QDateTime::fromMSecsSinceEpoch(status.startTimeMs, Qt::UTC)
                  .toString(Qt::ISODateWithMs)},
             {QStringLiteral("last_crash"), status.lastCrash.isEmpty()
                                                ? QJsonValue(QJsonValue::Null)
                                                : QJsonValue(status.lastCrash)},
         }},
        {QStringLiteral("relay"),
         QJsonObject{
             {QStringLiteral("clients"), status.clients},
             {QStringLiteral("applications"), status.applications},
             {QStringLiteral("groups_with_members"), status.groupsWithMembers},
             {QStringLiteral("members"), status.members},
             {QStringLiteral("messages_received"), double(status.messagesReceived)},
             {QStringLiteral("connections_open"), status.connectionsOpen},
             {QStringLiteral("connections_max"), status.connectionsMax},
             {QStringLiteral("connections_refused"), double(status.connectionsRefused)},
         }},
        {QStringLiteral("devices"), devices},
        {QStringLiteral("recordings"), recordingsJson(status.recordings)},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Writes the metrics family by family and not device by device, because the format wants the
// samples of one name together. That is why the device list is walked again for each family.
QByteArray statusMetrics(const HubStatus& status)
{
    MetricsWriter out;
    out.family("kzm_hub_info", "gauge", "The hub's product and version, always 1.");
    // The value is a constant 1; product and version are text and can travel only as labels.
    out.sample("kzm_hub_info",
               label("product", status.product) + QLatin1Char(',')
                   + label("version", status.version),
               1);
    out.family("kzm_hub_uptime_seconds", "gauge", "Seconds since the hub started.");
    out.sample("kzm_hub_uptime_seconds", QString(), double(status.uptimeMs) / 1000.0);
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
    out.sample("process_start_time_seconds", QString(), double(status.startTimeMs) / 1000.0);
    // A negative figure means the process's CPU time couldn't be had. The whole family is then
    // left out, heading included, unlike the device families below, which keep their heading even
    // without samples.
    if (status.cpuSeconds >= 0) {
        out.family("process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", QString(), status.cpuSeconds);
    }
    // The same rule as for the CPU time: below zero there is no family, so a reader doesn't
    // mistake a missing figure for a process that uses no memory.
    if (status.residentBytes >= 0) {
        out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out.sample("process_resident_memory_bytes", QString(), double(status.residentBytes));
    }

    out.family("kzm_relay_clients", "gauge", "WebSocket clients connected.");
    out.sample("kzm_relay_clients", QString(), status.clients);
    out.family("kzm_relay_applications", "gauge",
               "Application groups registered, with or without members.");
    out.sample("kzm_relay_applications", QString(), status.applications);
    out.family("kzm_relay_groups_with_members", "gauge",
               "Application groups with at least one member connected.");
    out.sample("kzm_relay_groups_with_members", QString(), status.groupsWithMembers);
    out.family("kzm_relay_members", "gauge", "Clients that registered or joined a group.");
    out.sample("kzm_relay_members", QString(), status.members);
    out.family("kzm_relay_messages_received_total", "counter",
               "Text messages received from clients and handled by the relay.");
    out.sample("kzm_relay_messages_received_total", QString(), double(status.messagesReceived));
    out.family("kzm_connections_open", "gauge",
               "Open connections, WebSocket clients and status requests together.");
    out.sample("kzm_connections_open", QString(), status.connectionsOpen);
    out.family("kzm_connections_max", "gauge", "The bound on open connections.");
    out.sample("kzm_connections_max", QString(), status.connectionsMax);
    out.family("kzm_connections_refused_total", "counter",
               "Connections refused because the bound on open connections was reached.");
    out.sample("kzm_connections_refused_total", QString(), double(status.connectionsRefused));

    // Filtered once and used for the device families below; taking status.devices directly could
    // give two samples with the same labels. The pointers stay good because the status isn't
    // changed during the call.
    const QVector<const DeviceSnapshot*> devices = newestPerLabels(status.devices);
    out.family("kzm_device_state", "gauge",
               "1 for the state the device is in, 0 for the others.");
    for (const DeviceSnapshot* device : devices) {
        // Writes one series per listed state, and the device's own state gets the 1. A change of
        // state so moves the 1 between series that already exist, and no series ends.
        for (DeviceState state : allStates) {
            out.sample("kzm_device_state",
                       deviceLabels(*device) + QLatin1Char(',')
                           + label("state", deviceStateText(state)),
                       device->state == state ? 1 : 0);
        }
    }
    // Describes a counter by its texts and by the member it reads, so the loop below can treat the
    // counters alike. The pointer to member fits qint64 fields only; figures of another type need
    // a loop of their own.
    struct Figure {
        const char* name;
        const char* type;
        const char* help;
        qint64 DeviceSnapshot::*field;
    };
    const Figure counts[] = {
        {"kzm_device_packets_received_total", "counter",
         "Packets received in the device's current run.", &DeviceSnapshot::packetsReceived},
        {"kzm_device_samples_received_total", "counter",
         "Samples decoded from packets that arrived, current run.",
         &DeviceSnapshot::samplesReceived},
        {"kzm_device_packets_lost_total", "counter",
         "Packets missing from the sequence, current run.", &DeviceSnapshot::packetsLost},
        {"kzm_device_samples_zero_filled_total", "counter",
         "Zero samples streamed in place of lost packets, current run.",
         &DeviceSnapshot::samplesLost},
        {"kzm_device_late_packets_total", "counter",
         "Packets that arrived behind the last one and were dropped, current run.",
         &DeviceSnapshot::latePackets},
    };
    // Name, type and help come from the table, and device->*(figure.field) reads that row's member
    // from each device. A new qint64 counter needs just one more row.
    for (const Figure& figure : counts) {
        out.family(figure.name, figure.type, figure.help);
        for (const DeviceSnapshot* device : devices)
            out.sample(figure.name, deviceLabels(*device), double(device->*(figure.field)));
    }
    out.family("kzm_device_channels", "gauge", "EEG or EMG channels the device declared.");
    for (const DeviceSnapshot* device : devices)
        out.sample("kzm_device_channels", deviceLabels(*device), device->channelCount);
    out.family("kzm_device_nominal_rate_hertz", "gauge", "Sample rate the device declared.");
    for (const DeviceSnapshot* device : devices)
        out.sample("kzm_device_nominal_rate_hertz", deviceLabels(*device), device->nominalRate);
    out.family("kzm_device_measured_rate_hertz", "gauge",
               "Sample rate measured while streaming; absent until known.");
    for (const DeviceSnapshot* device : devices) {
        // Skips the sample and not the family, so an unknown rate is an absent series and not a
        // rate of -1. A measured rate of 0 is still written.
        if (device->measuredRate >= 0)
            out.sample("kzm_device_measured_rate_hertz", deviceLabels(*device),
                       device->measuredRate);
    }
    out.family("kzm_device_clock_error_ppm", "gauge",
               "Device clock error in parts per million; absent until measured.");
    for (const DeviceSnapshot* device : devices) {
        // Declares and tests the optional in one step, so the dereference is reached only with a
        // value in it; testing the number would lose an error of exactly 0.
        if (const std::optional<double> ppm = clockErrorPpm(*device))
            out.sample("kzm_device_clock_error_ppm", deviceLabels(*device), *ppm);
    }
    out.family("kzm_device_lag_seconds", "gauge",
               "How much later than the device's clock its last packet arrived, in seconds; "
               "absent until known.");
    for (const DeviceSnapshot* device : devices) {
        // Zero is a known lag and is written; a negative one marks a lag not known yet.
        if (device->lagSeconds >= 0)
            out.sample("kzm_device_lag_seconds", deviceLabels(*device), device->lagSeconds);
    }
    out.family("kzm_device_seconds_since_last_packet", "gauge",
               "Seconds since the device's last packet; absent before the first.");
    for (const DeviceSnapshot* device : devices) {
        // Tested in milliseconds before the division, so a packet that has just arrived gives 0
        // and a device without one gives no sample.
        if (device->msSinceLastPacket >= 0)
            out.sample("kzm_device_seconds_since_last_packet", deviceLabels(*device),
                       double(device->msSinceLastPacket) / 1000.0);
    }
    out.family("kzm_device_channels_flagged", "gauge",
               "Channels whose signal checks flag them flat, saturated or mains, per check.");
    for (const DeviceSnapshot* device : devices) {
        // The list needs one type for its three pairs, hence the casts to int; the names become
        // plain char pointers and then the value of the check label. The samples are written for a
        // count of 0 too, so a series stays when its flag clears.
        for (const auto& [flag, name] : {std::pair{int(FlatFlag), "flat"},
                                         std::pair{int(SaturatedFlag), "saturated"},
                                         std::pair{int(MainsFlag), "mains"}})
            out.sample("kzm_device_channels_flagged",
                       deviceLabels(*device) + QLatin1Char(',')
                           + label("check", QLatin1String(name)),
                       countFlagged(device->checks, flag));
    }
    out.family("kzm_stream_consumer", "gauge",
               "1 while a consumer (a recorder) reads the LSL stream, else 0.");
    for (const DeviceSnapshot* device : devices) {
        // Adds the stream's name to the device's labels, so the names within one device have to
        // differ for the series to be distinct. A device without streams adds nothing.
        for (const StreamStatus& stream : device->streams)
            out.sample("kzm_stream_consumer",
                       deviceLabels(*device) + QLatin1Char(',') + label("stream", stream.name),
                       stream.consumer ? 1 : 0);
    }

    out.family("kzm_recordings_open", "gauge", "Recordings open: at most one per group, and the remote control's.");
    // Counts the open recordings and has no labels, so it is written as 0 when nothing records.
    out.sample("kzm_recordings_open", QString(), status.recordings.size());
    out.family("kzm_recording_bytes_written_total", "counter",
               "Bytes written into recording files since the hub started.");
    out.sample("kzm_recording_bytes_written_total", QString(),
               double(status.recordingBytesWritten));
    out.family("kzm_recording_samples_written_total", "counter",
               "Samples taken into recording files since the hub started, every stream's.");
    out.sample("kzm_recording_samples_written_total", QString(),
               double(status.recordingSamplesWritten));
    // The text is complete once the last family is in; each line ended with a line break, the last
    // one too, as the format asks.
    return out.bytes();
}

namespace {

// The style for the parts that signalSections lays out. The classes after .cell are the check
// words plus "unknown", and the colours for flat, saturated and mains repeat the script's
// flagColours, so a change belongs in both. The chart size of 240 by 60 equals the canvas size the
// script sets, which keeps the charts unscaled; the full width of #trace is what the script
// measures to choose its number of columns.
const char* const signalStyle =
    ".strip{margin:0.4em 0}.who{font-size:0.85em;margin-bottom:0.15em}\n"
    ".cells{display:flex;flex-wrap:wrap;gap:2px}\n"
    ".cell{display:inline-flex;flex-direction:column;align-items:center;min-width:4.2em;"
    "padding:1px 3px;font-size:0.75em;border-radius:3px;color:#fff;line-height:1.2}\n"
    ".cell b{font-weight:bold}.cell i{font-style:normal;font-variant-numeric:tabular-nums}\n"
    ".cell.ok{background:#2e7d32}.cell.flat{background:#616161}"
    ".cell.saturated{background:#c62828}.cell.mains{background:#ef6c00}"
    ".cell.unknown{background:#bbb}\n"
    "#trace{display:block;width:100%;border:1px solid #ccc;background:#fff}\n"
    "#history{display:flex;flex-wrap:wrap;gap:1em}\n"
    "figure.hist{margin:0;border:1px solid #ccc;padding:0.3em}\n"
    "figure.hist figcaption{font-size:0.85em;font-weight:bold}\n"
    ".chart{font-size:0.75em}.chart canvas{display:block;width:240px;height:60px}\n";

// The signal checks' strips, the live trace and the last hour's charts; the script draws the
// last two from /trace and /history.
QString signalSections(const HubStatus& status)
{
    // The strips sit in a div of their own so that the script can replace it whole at each
    // refresh. The trace canvas and the history box lie outside it and keep their drawings. The
    // history box starts empty, as the script adds one figure per device.
    return QStringLiteral(
               "<h2>Signal checks</h2>\n<div id=\"checks\">\n%1</div>\n"
               "<h2>Live trace</h2>\n<p><label>Device <select id=\"trace-device\">%2</select>"
               "</label> <span id=\"trace-note\"></span></p>\n"
               "<canvas id=\"trace\" height=\"200\"></canvas>\n"
               "<h2>Last hour</h2>\n<div id=\"history\"></div>\n")
        .arg(checkStrips(status.devices), traceOptions(status.devices));
}

// The open recordings, or one quiet line when nothing records.
QString recordingsSection(const QVector<RecordingStatus>& recordings)
{
    // Keeps the id "recordings" also when there is nothing to list. The script swaps a part only
    // if both the old and the fresh page have it, so without the id here the first recording to
    // open wouldn't appear until a reload.
    if (recordings.isEmpty())
        return QStringLiteral("<div id=\"recordings\"><p class=\"quiet\">No recording in "
                              "progress.</p></div>\n");
    QString rows;
    for (const RecordingStatus& recording : recordings) {
        // Each value goes through cell, which escapes it; the streams are joined with line breaks
        // that cell turns into separate lines. The class "n" aligns the two figures to the right.
        rows += QStringLiteral("<tr>") + cell(recordingOwnerText(recording.appId)) + cell(recording.file)
                + cell(elapsedText(recording.elapsedMs), "n")
                + cell(byteSizeText(recording.bytes), "n")
                + cell(recording.streams.join(QLatin1Char('\n'))) + QStringLiteral("</tr>\n");
    }
    // Five headings for the five cells of a row; a new column needs both. The wrapping div carries
    // the id, so table and quiet line can take each other's place.
    return QStringLiteral("<div id=\"recordings\"><table>\n<thead><tr><th>Application</th>"
                          "<th>File</th><th>Elapsed</th><th>Size</th><th>Streams</th></tr>"
                          "</thead>\n<tbody>\n%1</tbody></table></div>\n")
        .arg(rows);
}

} // namespace

// Builds the page for one moment; the script later fetches this same page and takes its fresh
// parts out of it. refreshSeconds therefore appears in three places: for browsers without scripts,
// as data-refresh for the script, and in the sentence at the foot.
QByteArray statusPage(const HubStatus& status, int refreshSeconds)
{
    QString rows;
    for (const DeviceSnapshot& device : status.devices) {
        // Decided by the lost packets alone and used for two cells, so the packet and the sample
        // figure are marked together.
        const bool lost = device.packetsLost > 0;
        // The state text doubles as the row's class; the rule for tr.gone in the style depends on
        // that text, so a new wording there needs a new rule.
        rows += QStringLiteral("<tr class=\"%1\">").arg(deviceStateText(device.state));
        // Thirteen cells in the order of the headings below. The two loss cells take different
        // percentages: the first is worked out here from the packets lost and received, the second
        // is the device's own lostPercent.
        rows += cell(device.appId) + cell(device.model) + cell(device.serial)
                + cell(deviceStateText(device.state))
                + cell(rateText(device.nominalRate, device.measuredRate), "n")
                + cell(clockErrorText(device), "n") + cell(lagText(device.lagSeconds), "n")
                + cell(QString::number(device.samplesReceived), "n")
                + cell(lossText(device.packetsLost,
                                lostPercent(device.packetsLost, device.packetsReceived)),
                       lost ? "n lost" : "n")
                + cell(lossText(device.samplesLost, device.lostPercent), lost ? "n lost" : "n")
                + cell(QString::number(device.latePackets), "n")
                + cell(ageText(device.msSinceLastPacket), "n") + cell(streamsText(device.streams));
        rows += QStringLiteral("</tr>\n");
    }
    // Replaces the empty body with one row across the table; the colspan of 13 must follow the
    // number of columns.
    if (status.devices.isEmpty())
        rows = QStringLiteral("<tr><td colspan=\"13\">No device connected.</td></tr>\n");

    QString crash = QStringLiteral("none recorded");
    // Shown as compact JSON on one line. Its quotes and any markup in it are escaped further down,
    // where the text goes into the page.
    if (!status.lastCrash.isEmpty())
        crash = QString::fromUtf8(QJsonDocument(status.lastCrash).toJson(QJsonDocument::Compact));

    // arg fills the lowest number still open, wherever it stands, so the calls follow the numbers
    // and not the layout: %13 is the style at the top and %16 the recordings, placed before %14. A
    // number used several times, such as %1, is filled at each place. The last call takes six
    // texts at once, because then a percent sign with a digit in one of them, such as in a serial,
    // isn't filled by the next. The script, %15, comes after the elements it looks up.
    const QString page = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<noscript><meta http-equiv=\"refresh\" content=\"%1\"></noscript>\n"
        "<title>%2 status</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1em;color:#222}\n"
        "table{border-collapse:collapse;font-size:0.9em}\n"
        "th,td{border:1px solid #ccc;padding:0.25em 0.5em;text-align:left;vertical-align:top}\n"
        "th{background:#eee}\ntd.n{text-align:right;font-variant-numeric:tabular-nums}\n"
        "td.lost{color:#a00;font-weight:bold}\ntr.gone td{color:#888}\n"
        "dl{display:grid;grid-template-columns:max-content auto;gap:0.1em 1em}\n"
        "dt{font-weight:bold}dd{margin:0}\np.quiet{color:#888}\n"
        "%13</style></head>\n<body data-refresh=\"%1\">\n"
        "<h1>%2 %3</h1>\n<dl id=\"hub\">\n"
        "<dt>Up for</dt><dd id=\"uptime\">%4</dd>\n"
        "<dt>Clients</dt><dd id=\"clients\">%5</dd>\n"
        "<dt>Groups</dt><dd id=\"groups\">%6 with members (%7 registered), %8 members</dd>\n"
        "<dt>Messages received</dt><dd id=\"messages\">%9</dd>\n"
        "<dt>Connections refused</dt><dd id=\"refused\">%10</dd>\n"
        "<dt>Last crash</dt><dd id=\"crash\">%11</dd>\n</dl>\n"
        "<h2>Devices</h2>\n<table id=\"devices\">\n<thead><tr>"
        "<th>Application</th><th>Model</th><th>Serial</th><th>State</th>"
        "<th title=\"measured: samples sent this run (received and zero-filled) over the time "
        "between first and last packet\">Rate Hz (nominal / measured)</th>"
        "<th title=\"device clock error, once measured\">Clock error ppm</th>"
        "<th title=\"how much later than the device's clock its last packet arrived: the "
        "backlog its app and link hold\">Lag behind device</th>"
        "<th title=\"samples decoded from packets that arrived\">Samples received</th>"
        "<th title=\"packets missing from the sequence\">Lost packets</th>"
        "<th title=\"zero samples streamed in place of lost packets\">Zero-filled samples</th>"
        "<th title=\"packets that arrived behind the last one and were dropped\">"
        "Late packets</th>"
        "<th>Last packet</th><th>LSL streams</th></tr></thead>\n<tbody>\n%12</tbody></table>\n"
        "<h2>Recordings</h2>\n%16"
        "%14"
        "<p>Refreshes every %1 s. Figures of a device count its current run.</p>\n"
        "<script>\n%15</script>\n"
        "</body></html>\n")
        .arg(refreshSeconds)
        .arg(htmlEscaped(status.product), htmlEscaped(status.version),
             ageText(status.uptimeMs))
        .arg(status.clients)
        .arg(status.groupsWithMembers)
        .arg(status.applications)
        .arg(status.members)
        .arg(status.messagesReceived)
        .arg(status.connectionsRefused)
        .arg(htmlEscaped(crash), rows, QLatin1String(signalStyle), signalSections(status),
             QString::fromUtf8(statusPageScript()), recordingsSection(status.recordings));
    // UTF-8 to match the charset declared in the page's head.
    return page.toUtf8();
}
