#pragma once

#include "devices/devicemonitorsource.h"
#include "devices/devicestats.h"

#include <QMutex>
#include <QPair>
#include <QString>
#include <QVector>

#include <memory>

// Every device member's DeviceStats, in the order the members came, plus the gone ones: a
// device that left keeps its run's figures on show for goneHoldMs, until the same device
// (model and serial) comes back, or until more than maxGone devices have left after it, so a
// lab that finds a headset gone still sees how its run went. Owned by the composition root; add and retire are called from
// the relay thread, devices and trace from the GUI thread.
class DeviceStatsRegistry : public DeviceMonitorSource
{
public:
    static constexpr qint64 goneHoldMs = 30 * 60 * 1000;
    static constexpr int maxGone = 32;

    // The signal checks' settings of the devices added from now on.
    void setCheckSettings(const SignalCheckSettings& settings);

    std::shared_ptr<DeviceStats> add(const QString& appId, const QString& model,
                                     const QString& serial);
    // The member left: its entry shows as gone until goneHoldMs have passed.
    void retire(const std::shared_ptr<DeviceStats>& stats, qint64 timeMs);

    // Snapshots at `nowMs`, in arrival order; gone entries older than goneHoldMs, and the
    // oldest beyond maxGone, are dropped.
    QVector<DeviceSnapshot> devicesAt(qint64 nowMs);

    QVector<DeviceSnapshot> devices() override;
    TraceView trace(quint64 id, qint64 fromColumn, int maxColumns) override;
    // The last hour of every device shown, by id, up to `nowMs`.
    QVector<QPair<quint64, QVector<HistoryPoint>>> histories(qint64 nowMs);

private:
    std::shared_ptr<DeviceStats> find(quint64 id);

    QMutex m_mutex; // guards the list; each entry guards itself
    QVector<std::shared_ptr<DeviceStats>> m_entries;
    quint64 m_nextId = 1;
    SignalCheckSettings m_checkSettings;
};
