// The native data channel: device data descriptions, packets and streaming requests from
// members whose device type names a data controller family.
#include "relay/nativedatainfo.h"
#include "relay/servercommand.h"
#include "relay/websocketserver.h"

#include "devices/kzrtdatacontroller.h"
#include "devices/rqdatacontroller.h"
#include <QWebSocket>

KZDataController* WebSocketServer::createController(const MemberRecord& record)
{
    KZDataController* controller = nullptr;
    if (record.deviceType == QLatin1String("RQ"))
        controller = new RQDataController();
    else if (record.deviceType == QLatin1String("KZRT"))
        controller = new KZRTDataController();
    else
        return nullptr;
    // Each stream the bridge opens is announced to the group (the controller lives in this
    // thread, so the notice is sent from here).
    connect(controller, &KZDataController::streamOpened, controller,
            [this](const QString& appId, const QString& streamName) {
                on_sendMessage(appId, makeTypeValueMessage(QStringLiteral("LSL_Channel"),
                                                           streamName));
            });
    // Starts the bridge's push thread (no streams until a description brings channels).
    controller->setupStream(record.appId, record.model, record.serial);
    return controller;
}

void WebSocketServer::handleNativeDataInfo(QWebSocket* socket, const QString& id,
                                           const QString& command)
{
    const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
    if (!info) {
        sendResult(socket, id, false, QStringLiteral("unknown cmd"));
        return;
    }
    const MemberRecord* sender = memberOf(socket);
    if (!sender) {
        sendResult(socket, id, false, QStringLiteral("invalid client"));
        return;
    }
    // A description the decoder or the bridge cannot hold is refused rather than accepted
    // and then silently ignored.
    if (!sender->controller || !nativeDataInfoFits(*info)) {
        sendResult(socket, id, false, QStringLiteral("invalid native data info"));
        return;
    }
    const bool ok = sender->controller->setDataInfo(info->typeCode, info->samplesPerPacket,
                                                    info->channelCount, info->sampleRate,
                                                    info->bitsPerValue, info->scale,
                                                    info->channelNames);
    sendResult(socket, id, ok, ok ? QString() : QStringLiteral("invalid native data info"));
}

void WebSocketServer::handleNativeData(QWebSocket* socket, const QString& type,
                                       const QString& value, const QString& text)
{
    const MemberRecord* sender = memberOf(socket);
    if (!sender) {
        logToWindow(QStringLiteral("Please register or join => ") + text);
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
        logToWindow(QStringLiteral("App ") + sender->appId + QStringLiteral(" Unknown msg: ")
                    + text);
    }
}
