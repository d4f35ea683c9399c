// The native data channel: device data descriptions, packets and streaming requests from
// members whose device type names a data controller family.
#include "relay/nativedatainfo.h"
#include "relay/relaycore.h"
#include "relay/servercommand.h"

#include "devices/devicestatsregistry.h"
#include "devices/kzrtdatacontroller.h"
#include "devices/rqdatacontroller.h"

KZDataController* RelayCore::createController(const MemberRecord& record)
{
    KZDataController* controller = nullptr;
    if (record.deviceType == QLatin1String("RQ"))
        controller = new RQDataController();
    else if (record.deviceType == QLatin1String("KZRT"))
        controller = new KZRTDataController();
    else
        return nullptr;
    // Each stream the bridge opens is announced to the device's group from this thread.
    connect(controller, &KZDataController::streamOpened, this,
            [this](const QString& appId, const QString& streamName) {
                broadcastMessage(appId, QStringLiteral("LSL_Channel"), streamName);
            });
    if (m_registry)
        controller->setStats(m_registry->add(record.appId, record.model, record.serial));
    // Starts the bridge's push thread (no streams until a description brings channels).
    controller->setupStream(record.appId, record.model, record.serial);
    return controller;
}

void RelayCore::releaseController(KZDataController* controller)
{
    if (!controller)
        return;
    if (m_registry)
        m_registry->retire(controller->stats(), monitorClockMs());
    delete controller;
}

void RelayCore::handleNativeDataInfo(ClientId client, const QString& id, const QString& command)
{
    const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
    if (!info) {
        sendResult(client, id, false, QStringLiteral("unknown cmd"));
        return;
    }
    const MemberRecord* sender = memberOf(client);
    if (!sender) {
        sendResult(client, id, false, QStringLiteral("invalid client"));
        return;
    }
    // A description the decoder or the bridge cannot hold is refused rather than accepted
    // and then silently ignored.
    if (!sender->controller || !nativeDataInfoFits(*info)) {
        sendResult(client, id, false, QStringLiteral("invalid native data info"));
        return;
    }
    const bool ok = sender->controller->setDataInfo(info->typeCode, info->samplesPerPacket,
                                                    info->channelCount, info->sampleRate,
                                                    info->bitsPerValue, info->scale,
                                                    info->channelNames);
    sendResult(client, id, ok, ok ? QString() : QStringLiteral("invalid native data info"));
}

void RelayCore::handleNativeData(ClientId client, const QString& type, const QString& value,
                                 const QString& text)
{
    const MemberRecord* sender = memberOf(client);
    if (!sender) {
        log(QStringLiteral("Please register or join => ") + text);
        return;
    }
    KZDataController* controller = sender->controller;
    if (type.startsWith(QLatin1String("native_data/"))) {
        if (controller)
            controller->onNativeData(value);
    } else if (type.startsWith(QLatin1String("native_data_start/"))) {
        if (controller)
            controller->start();
    } else if (type.startsWith(QLatin1String("native_data_stop/"))) {
        if (controller)
            controller->stop();
    } else {
        log(QStringLiteral("App ") + sender->appId + QStringLiteral(" Unknown msg: ") + text);
    }
}
