#pragma once

#include "devices/devicestats.h"

#include <QVector>

// Where the window's device monitor reads its figures: every device it should show, and the
// decimated trace of one of them. Called from the GUI thread a few times a second.
class DeviceMonitorSource
{
public:
    virtual ~DeviceMonitorSource() = default;
    virtual QVector<DeviceSnapshot> devices() = 0;
    // Trace columns of device `id` from `fromColumn` on, at most the newest `maxColumns`; an
    // empty view (epoch 0) for a device that is not there.
    virtual TraceView trace(quint64 id, qint64 fromColumn, int maxColumns) = 0;
};
