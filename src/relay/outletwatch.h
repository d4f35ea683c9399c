#pragma once

#include <QObject>
#include <QString>

#include <memory>

class CoreAccess;
class DeviceStats;
class OutletOwner;

// The one place that hears what the LSL outlets of the groups do, devices' and events' alike:
// each stream that opens is announced to its group ("LSL_Channel") and added to its monitor
// entry; each consumer that comes or goes is logged and shown in the entry. Owned by the relay
// core and used by its native data and event channels; lives in the relay thread.
class OutletWatch : public QObject
{
    Q_OBJECT
public:
    explicit OutletWatch(CoreAccess& core, QObject* parent = nullptr);

    // From now on the notices of `outlets` reach group appId and `stats` (null: no monitor
    // entry). Ends with `outlets`.
    void watch(OutletOwner* outlets, const QString& appId, std::shared_ptr<DeviceStats> stats);

private:
    CoreAccess& m_core;
};
