// The native data channel: device data descriptions, packets and streaming requests from
// members whose device type names a data controller family.
#include "relay/nativedatachannel.h"

#include "relay/coreaccess.h"
#include "relay/nativedatainfo.h"
#include "relay/servercommand.h"

#include "devices/datacontroller.h"
#include "devices/devicefamily.h"
#include "devices/devicestatsregistry.h"
#include "lsl/lslbridge.h"

NativeDataChannel::NativeDataChannel(CoreAccess& core, QObject* parent)
    : QObject(parent), m_core(core)
{
}

NativeDataChannel::~NativeDataChannel()
{
    // Whatever the core has not released yet.
    while (!m_controllers.empty())
        release(m_controllers.begin());
}

void NativeDataChannel::memberAdded(const MemberRecord& member)
{
    if (DataController* controller = createController(member))
        m_controllers.emplace(&member, controller);
}

void NativeDataChannel::memberRemoved(const MemberRecord& member)
{
    const auto found = m_controllers.find(&member);
    if (found != m_controllers.end())
        release(found);
}

void NativeDataChannel::release(Controllers::iterator entry)
{
    const std::unique_ptr<DataController> controller = std::move(entry->second);
    m_controllers.erase(entry);
    if (m_registry)
        m_registry->retire(controller->stats(), monitorClockMs());
}

DataController* NativeDataChannel::createController(const MemberRecord& record)
{
    const DeviceFamily* family = findDeviceFamily(record.deviceType);
    if (!family)
        return nullptr;
    auto* controller = new DataController(*family);
    // Each stream the bridge opens is announced to the device's group from this thread.
    connect(controller, &DataController::streamOpened, this,
            [this](const QString& appId, const QString& streamName) {
                m_core.broadcastMessage(appId, QStringLiteral("LSL_Channel"), streamName);
            });
    if (m_registry)
        controller->setStats(m_registry->add(record.appId, record.model, record.serial));
    controller->bridge()->setPushTap(m_tap);
    // Starts the bridge's push thread (no streams until a description brings channels).
    controller->setupStream(record.appId, record.model, record.serial);
    return controller;
}

void NativeDataChannel::handleNativeDataInfo(ClientId client, const QString& id,
                                             const QString& command)
{
    const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
    if (!info) {
        m_core.sendResult(client, id, false, QStringLiteral("unknown cmd"));
        return;
    }
    const MemberRecord* sender = m_core.memberOf(client);
    if (!sender) {
        m_core.sendResult(client, id, false, QStringLiteral("invalid client"));
        return;
    }
    // A description the decoder or the bridge cannot hold is refused rather than accepted
    // and then silently ignored.
    DataController* controller = controllerOf(*sender);
    if (!controller || !nativeDataInfoFits(*info)) {
        m_core.sendResult(client, id, false, QStringLiteral("invalid native data info"));
        return;
    }
    controller->setDataInfo(info->typeCode, info->samplesPerPacket, info->channelCount,
                            info->sampleRate, info->bitsPerValue, info->scale,
                            info->channelNames);
    m_core.sendResult(client, id, true, QString());
}

void NativeDataChannel::handleNativeData(ClientId client, const QString& type, const QString& value,
                                         const QString& text)
{
    const MemberRecord* sender = m_core.memberOf(client);
    if (!sender) {
        m_core.log(QStringLiteral("Please register or join => ") + text);
        return;
    }
    DataController* controller = controllerOf(*sender);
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
        m_core.log(QStringLiteral("App ") + sender->appId + QStringLiteral(" Unknown msg: ")
                   + text);
    }
}
