#pragma once

#include "devices/devicemonitorsource.h"
#include "devices/tracebuffer.h"

#include <QMap>

// A monitor source whose devices and traces a test sets directly; counts the calls it gets.
class FakeMonitorSource : public DeviceMonitorSource
{
public:
    QVector<DeviceSnapshot> devices() override
    {
        ++deviceCalls;
        return shown;
    }

    TraceView trace(quint64 id, qint64 fromColumn, int maxColumns) override
    {
        ++traceCalls;
        lastTraceId = id;
        return traces.contains(id) ? traces[id].view(fromColumn, maxColumns) : TraceView();
    }

    static DeviceSnapshot device(quint64 id, const QString& serial,
                                 DeviceState state = DeviceState::Streaming)
    {
        DeviceSnapshot snapshot;
        snapshot.id = id;
        snapshot.appId = QStringLiteral("RQ_%1").arg(id);
        snapshot.model = QStringLiteral("RQ8");
        snapshot.serial = serial;
        snapshot.state = state;
        snapshot.channelCount = 2;
        snapshot.nominalRate = 250;
        return snapshot;
    }

    // Gives device `id` a trace of `columns` columns of two channels at 100 Hz (one sample a
    // column): channel 0 counts up from `base`, channel 1 is its negative.
    void feed(quint64 id, int columns, double base = 0.0)
    {
        TraceBuffer& buffer = traces[id];
        if (buffer.view(0, 0).channels == 0)
            buffer.configure(2, 100, {QStringLiteral("C3"), QStringLiteral("C4")});
        for (int i = 0; i < columns; ++i) {
            const double sample[2] = {base + i, -(base + i)};
            buffer.append(sample, 1, 2);
        }
    }

    QVector<DeviceSnapshot> shown;
    QMap<quint64, TraceBuffer> traces;
    int deviceCalls = 0;
    int traceCalls = 0;
    quint64 lastTraceId = 0;
};
