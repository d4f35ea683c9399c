#pragma once

#include "devices/devicestats.h"

#include <QAbstractTableModel>
#include <QVector>

// The rows of the device table: one per device snapshot, in the source's order, updated in
// place so the view keeps its selection. Gone devices are drawn grey. Owned by the device
// monitor view (GUI thread).
class DeviceTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        AppId,
        Model,
        Serial,
        State,
        Rate,
        Clock,
        Lag,
        Samples,
        LostPackets,
        LostSamples,
        LatePackets,
        LastPacket,
        Checks,
        Streams,
        ColumnCount
    };

    explicit DeviceTableModel(QObject* parent = nullptr);

    // Takes the devices to show: rows of devices no longer there go, new ones are appended,
    // the others change in place.
    void update(const QVector<DeviceSnapshot>& devices);
    quint64 idAt(int row) const;
    int rowOf(quint64 id) const; // -1 when not shown
    const DeviceSnapshot& device(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    QString text(const DeviceSnapshot& device, int column) const;
    void replaceRow(int row, const DeviceSnapshot& device);

    QVector<DeviceSnapshot> m_rows;
};
