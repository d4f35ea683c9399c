#include "devices/devicestatsregistry.h"

#include <QMutexLocker>

std::shared_ptr<DeviceStats> DeviceStatsRegistry::add(const QString& appId, const QString& model,
                                                      const QString& serial)
{
    QMutexLocker lock(&m_mutex);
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
    for (int i = 0; i < m_entries.size();) {
        DeviceSnapshot snapshot = m_entries.at(i)->snapshot(nowMs);
        if (snapshot.msSinceGone >= goneHoldMs) {
            m_entries.removeAt(i);
            continue;
        }
        snapshots.append(std::move(snapshot));
        ++i;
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
        for (const auto& entry : qAsConst(m_entries)) {
            if (entry->id() == id)
                stats = entry;
        }
    }
    return stats ? stats->trace(fromColumn, maxColumns) : TraceView();
}
