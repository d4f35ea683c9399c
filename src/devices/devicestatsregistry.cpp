/*
 * Keeps one statistics entry per device member and turns the list into snapshots, traces and
 * histories. add hands out a shared entry that its holder feeds directly, and retire only marks it
 * gone; entries leave the list in add, when the same device returns, or in devicesAt. The list's
 * mutex also guards the next id and the check settings. add and devicesAt take an entry's lock
 * while holding the list's, so code that holds an entry's lock must not call in here.
 */
#include "devices/devicestatsregistry.h"

#include <QMutexLocker>
#include <utility>

void DeviceStatsRegistry::setCheckSettings(const SignalCheckSettings& settings)
{
    QMutexLocker lock(&m_mutex);
    m_checkSettings = settings;
}

std::shared_ptr<DeviceStats> DeviceStatsRegistry::add(const QString& appId, const QString& model,
                                                      const QString& serial)
{
    QMutexLocker lock(&m_mutex);
    // The same device back again: its new entry takes the place of the gone one.
    const qint64 now = monitorClockMs();
    // Backwards, so a removal does not shift the entries still to be visited.
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        const DeviceSnapshot old = m_entries.at(i)->snapshot(now);
        // A live entry stays even with the same model and serial, and appId is not compared, so a
        // device that returns through another app still replaces its gone entry.
        if (old.state == DeviceState::Gone && old.model == model && old.serial == serial)
            m_entries.removeAt(i);
    }
    auto stats = std::make_shared<DeviceStats>(m_nextId++, appId, model, serial, m_checkSettings);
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
        // msSinceGone is -1 for a device that has not left, so live entries pass. After a removal
        // the next entry sits at i, hence no increment.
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
        // Both lists hold the same devices at the same indexes, so they must shrink together. With
        // 34 gone, the first two gone ones are dropped.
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

std::shared_ptr<DeviceStats> DeviceStatsRegistry::find(quint64 id)
{
    QMutexLocker lock(&m_mutex);
    for (const auto& entry : std::as_const(m_entries)) {
        if (entry->id() == id)
            return entry;
    }
    return nullptr;
}

TraceView DeviceStatsRegistry::trace(quint64 id, qint64 fromColumn, int maxColumns)
{
    const std::shared_ptr<DeviceStats> stats = find(id);
    return stats ? stats->trace(fromColumn, maxColumns) : TraceView();
}

QVector<QPair<quint64, QVector<HistoryPoint>>> DeviceStatsRegistry::histories(qint64 nowMs)
{
    QVector<std::shared_ptr<DeviceStats>> entries;
    {
        // Only the list is copied under the lock. The shared pointers keep the entries alive while
        // their histories are read, even if one is removed meanwhile.
        QMutexLocker lock(&m_mutex);
        entries = m_entries;
    }
    QVector<QPair<quint64, QVector<HistoryPoint>>> histories;
    for (const auto& entry : std::as_const(entries))
        histories.append({entry->id(), entry->history(nowMs)});
    return histories;
}
