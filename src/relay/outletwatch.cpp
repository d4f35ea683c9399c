#include "relay/outletwatch.h"

#include "relay/coreaccess.h"

#include "devices/devicestats.h"
#include "lsl/outletowner.h"

#include <QDebug>

OutletWatch::OutletWatch(CoreAccess& core, QObject* parent) : QObject(parent), m_core(core) {}

void OutletWatch::watch(OutletOwner* outlets, const QString& appId,
                        std::shared_ptr<DeviceStats> stats)
{
    connect(outlets, &OutletOwner::streamOpened, this,
            [this, outlets, stats](const QString& group, const QString& streamName) {
                // A run stopped before its streams opened still opens and closes them: the
                // monitor shows only the streams of the current run.
                if (stats && outlets->isRunning())
                    stats->addStream(streamName);
                m_core.broadcastMessage(group, QStringLiteral("LSL_Channel"), streamName);
            });
    // One line per change, so the log tells when a recorder came and went.
    connect(outlets, &OutletOwner::consumerChanged, this,
            [appId, stats](const QString& streamName, bool connected) {
                qDebug().noquote() << QStringLiteral("App %1 stream %2 consumer %3")
                                          .arg(appId, streamName,
                                               connected ? QStringLiteral("connected")
                                                         : QStringLiteral("disconnected"));
                if (stats)
                    stats->setConsumer(streamName, connected);
            });
}
