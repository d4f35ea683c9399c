#include "devices/devicestatsregistry.h"

#include <QMutexLocker>
#include <utility>

std::shared_ptr<DeviceStats> DeviceStatsRegistry::add(const QString& appId, const QString& model,
                                                      const QString& serial)
{
    QMutexLocker lock(&m_mutex);
    // The same device back again: its new entry takes the place of the gone one.
    const qint64 now = monitorClockMs();
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        const DeviceSnapshot old = m_entries.at(i)->snapshot(now);
        if (old.state == DeviceState::Gone && old.model == model && old.serial == serial)
            m_entries.removeAt(i);
    }
    auto stats = std::make_shared<DeviceStats>(m_nextId++, appId, model, serial);
    m_entries.append(stats);
    return stats;
}

void DeviceStatsRegistry::retire(const std::shared_ptr<DeviceStats>& stats, qint64 timeMs)
{
    if (stats)
        stats->setState(DeviceState::Gone, timeMs);
}

QVector<DeviceSnapshot> DeviceStatsRegistry::devicesAt(qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    QVector<DeviceSnapshot> snapshots;
    snapshots.reserve(m_entries.size());
    int gone = 0;
    for (int i = 0; i < m_entries.size();) {
        DeviceSnapshot snapshot = m_entries.at(i)->snapshot(nowMs);
        if (snapshot.msSinceGone >= goneHoldMs) {
            m_entries.removeAt(i);
            continue;
        }
        gone += snapshot.state == DeviceState::Gone ? 1 : 0;
        snapshots.append(std::move(snapshot));
        ++i;
    }
    // Past maxGone the entries that left first go (arrival order stands in for leaving order).
    for (int i = 0; gone > maxGone && i < snapshots.size();) {
        if (snapshots.at(i).state != DeviceState::Gone) {
            ++i;
            continue;
        }
        m_entries.removeAt(i);
        snapshots.removeAt(i);
        --gone;
    }
    return snapshots;
}

QVector<DeviceSnapshot> DeviceStatsRegistry::devices()
{
    return devicesAt(monitorClockMs());
}

TraceView DeviceStatsRegistry::trace(quint64 id, qint64 fromColumn, int maxColumns)
{
    std::shared_ptr<DeviceStats> stats;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto& entry : std::as_const(m_entries)) {
            if (entry->id() == id)
                stats = entry;
        }
    }
    return stats ? stats->trace(fromColumn, maxColumns) : TraceView();
}
