/*
 * Keeps one row per device and reports changes to the view row by row. update() matches a new list
 * of snapshots with the stored rows by device id and removes, refreshes or appends rows;
 * replaceRow does the refreshing and works out which span of cells to repaint. Both that
 * comparison and data() build on text(), which holds the full wording of each column. The model is
 * never reset, which would cost the view its selection.
 */
#include "ui/devicetablemodel.h"

#include "devices/devicetext.h"

#include <QColor>
#include <QSet>

namespace {

// Channels whose checks flag something: the checks cell is coloured while there are any.
int flaggedChannels(const DeviceSnapshot& device)
{
    // data() colours the checks cell while this is above zero, and replaceRow compares it to see
    // whether that colour may have changed.
    return countFlagged(device.checks, FlatFlag | SaturatedFlag | MainsFlag);
}

} // namespace

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void DeviceTableModel::update(const QVector<DeviceSnapshot>& devices)
{
    QSet<quint64> present;
    for (const DeviceSnapshot& device : devices)
        present.insert(device.id);
    // From the bottom up, so a removal does not shift the rows still to be visited.
    for (int row = m_rows.size() - 1; row >= 0; --row) {
        if (present.contains(m_rows.at(row).id))
            continue;
        beginRemoveRows(QModelIndex(), row, row);
        m_rows.removeAt(row);
        endRemoveRows();
    }
    // The source keeps its order and only appends, so the rows that stay are in the same
    // order as the devices that are still there.
    const int kept = m_rows.size();
    int row = 0;
    // With ids 1, 2, 3 in the rows and 1, 3, 4 in the list, id 2 has been removed and kept is 2: 1
    // and 3 match in step, then 4 lies past kept, is not found and is appended.
    for (const DeviceSnapshot& device : devices) {
        if (row < kept && m_rows.at(row).id == device.id) {
            replaceRow(row++, device);
            continue;
        }
        // The search also catches an id listed twice: its second snapshot refreshes the row
        // instead of adding another.
        const int at = rowOf(device.id);
        if (at >= 0) { // the source reordered after all: take the row as it is
            replaceRow(at, device);
            continue;
        }
        beginInsertRows(QModelIndex(), m_rows.size(), m_rows.size());
        m_rows.append(device);
        endInsertRows();
    }
}

void DeviceTableModel::replaceRow(int row, const DeviceSnapshot& device)
{
    // Only the cells whose text or colour changed are reported, so the view repaints only
    // them: an idle device changes one cell a second ("Last packet").
    const DeviceSnapshot old = m_rows.at(row);
    // The row is stored before dataChanged goes out, because a view may read the cells back at
    // once; the old values are held as a copy for the comparison.
    m_rows[row] = device;
    // A new state, a first loss or a changed flag count can alter the colour of cells whose text
    // stays the same, so the whole row is reported.
    const bool colours = old.state != device.state
                         || (old.packetsLost > 0) != (device.packetsLost > 0)
                         || flaggedChannels(old) != flaggedChannels(device);
    // First beyond last means an empty span, which emits nothing. One signal covers everything
    // from the first to the last changed cell: Samples (7) and LastPacket (11) give 7 to 11,
    // unchanged cells between them included.
    int first = colours ? 0 : ColumnCount;
    int last = colours ? ColumnCount - 1 : -1;
    for (int column = 0; column < ColumnCount && !colours; ++column) {
        if (text(old, column) != text(device, column)) {
            first = qMin(first, column);
            last = column;
        }
    }
    if (first <= last)
        Q_EMIT dataChanged(index(row, first), index(row, last));
}

quint64 DeviceTableModel::idAt(int row) const
{
    // 0 stands for no device. DeviceMonitorView passes -1, the row of an invalid index, when
    // nothing is current, and relies on getting 0.
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).id : 0;
}

int DeviceTableModel::rowOf(quint64 id) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row).id == id)
            return row;
    }
    return -1;
}

int DeviceTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and the cells of a table have no children.
    return parent.isValid() ? 0 : m_rows.size();
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// A new column needs a case here, else its text is empty and replaceRow does not see it change.
QString DeviceTableModel::text(const DeviceSnapshot& device, int column) const
{
    switch (column) {
    case AppId:
        return device.appId;
    case Model:
        return device.model;
    case Serial:
        return device.serial;
    case State:
        return deviceStateText(device.state);
    case Rate:
        return rateText(device.nominalRate, device.measuredRate);
    case Clock:
        return clockText(device.clockRateHz, device.clockErrorPpm, device.clockRateValid);
    case Lag:
        return lagText(device.lagSeconds);
    case Samples:
        return QString::number(device.samplesReceived);
    case LostPackets:
        // The share of lost packets is worked out here, while that of lost samples comes ready in
        // the snapshot.
        return lossText(device.packetsLost, lostPercent(device.packetsLost, device.packetsReceived));
    case LostSamples:
        return lossText(device.samplesLost, device.lostPercent);
    case LatePackets:
        return QString::number(device.latePackets);
    case LastPacket:
        return ageText(device.msSinceLastPacket);
    case Checks:
        return checksText(device.checks);
    case Streams:
        return streamsText(device.streams);
    }
    return QString();
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return QVariant();
    const DeviceSnapshot& device = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        // The row shows the device; its streams by their kind, their full names as tooltip.
        if (index.column() == Streams)
            return streamKindsText(device.streams, device.appId, device.model, device.serial);
        // The clock's rate above its error, so a narrow column holds both.
        if (index.column() == Clock)
            return text(device, Clock).replace(QStringLiteral(" ("), QStringLiteral("\n("));
        return text(device, index.column());
    case Qt::ToolTipRole: // the whole text where the column cuts it short
        if (index.column() == Checks) // each channel's checks, one a line
            return checksDetailText(device.channelLabels, device.checks, device.unit);
        return text(device, index.column());
    case Qt::ForegroundRole:
        // Tested first, so a gone device is grey in every column, even where losses or flagged
        // checks would colour a cell.
        if (device.state == DeviceState::Gone)
            return QColor(Qt::gray);
        // Lost packets colour both loss columns; the count of lost samples is not consulted.
        if (device.packetsLost > 0 && (index.column() == LostPackets || index.column() == LostSamples))
            return QColor(Qt::darkRed);
        if (index.column() == Checks && flaggedChannels(device) > 0)
            return QColor(190, 90, 0); // as the trace's flags
        return QVariant();
    case Qt::TextAlignmentRole:
        // A range over the enum: a column placed between Rate and LastPacket is right-aligned as
        // well.
        if (index.column() >= Rate && index.column() <= LastPacket)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    default:
        return QVariant();
    }
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QVariant();
    // Each header says what its figure counts; the tooltip says it in full.
    static const char* const titles[ColumnCount] = {
        "Application", "Model",        "Serial",         "State",
        "Rate Hz\nnominal / measured", "Device clock\nHz (error ppm)", "Lag behind\ndevice",
        "Samples\nreceived", "Lost\npackets",
        "Zero-filled\nsamples",         "Late\npackets",    "Last\npacket", "Signal\nchecks", "LSL streams"};
    // Entries match Column by position, here and in titles: a new column needs one in both at its
    // own place, else the later headers shift and the last pointer is null.
    static const char* const tips[ColumnCount] = {
        "the application group the device's client belongs to",
        "the device's model, as registered",
        "the device's serial, as registered",
        "streaming, stopped, waiting for its description, or gone (its client left)",
        "nominal: the rate the device declared; measured: the samples it sent this run "
        "(received and zero-filled) over the time between its first and last packet",
        "the device's own sample rate as the time stamps follow it, and its error against the "
        "nominal rate",
        "how much later than the device's clock its last packet arrived: the backlog its app "
        "and link hold (a dash with nominal time stamps)",
        "samples decoded from packets that arrived this run (zero-filled ones not included)",
        "packets missing from the sequence this run, and their share of all packets",
        "zero samples streamed in place of the lost packets, and their share of all samples",
        "packets that arrived behind the last one and were dropped, this run",
        "time since the device's last packet",
        "each channel's signal checks over the last seconds (level, flat, saturated at the "
        "converter's limits, mains hum); the tooltip of a row gives every channel",
        "the device's LSL streams; [consumer] when a recorder reads the stream"};
    if (role == Qt::ToolTipRole)
        return QString::fromLatin1(tips[section]);
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(titles[section]);
    return QVariant();
}
