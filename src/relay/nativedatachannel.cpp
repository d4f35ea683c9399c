// The native data channel: device data descriptions, packets and streaming requests from
// members whose device type names a data controller family.
#include "relay/nativedatachannel.h"

#include "relay/coreaccess.h"
#include "relay/memberrecord.h"
#include "relay/nativedatainfo.h"
#include "relay/outletwatch.h"
#include "relay/servercommand.h"

#include "devices/datacontroller.h"
#include "devices/devicefamily.h"
#include "devices/devicestats.h"
#include "devices/devicestatsregistry.h"
#include "lsl/lslbridge.h"

NativeDataChannel::NativeDataChannel(CoreAccess& core, OutletWatch& watch, QObject* parent)
    : QObject(parent), m_core(core), m_watch(watch)
{
}

// release() erases the entry it is given, so the loop takes begin() afresh each round. A registry
// that was set must still exist here, since each release retires an entry in it.
NativeDataChannel::~NativeDataChannel()
{
    // Whatever the core has not released yet.
    while (!m_controllers.empty())
        release(m_controllers.begin());
}

void NativeDataChannel::memberAdded(const MemberRecord& member)
{
    // The key is the record's address, so the record must stay where it is until memberRemoved()
    // is called with that same object, not a copy.
    if (DataController* controller = createController(member))
        m_controllers.emplace(&member, controller);
}

void NativeDataChannel::memberRemoved(const MemberRecord& member)
{
    // A member whose device type has no family was never entered, so finding nothing is normal and
    // a repeated call does nothing.
    const auto found = m_controllers.find(&member);
    if (found != m_controllers.end())
        release(found);
}

void NativeDataChannel::release(Controllers::iterator entry)
{
    // Taking the controller out first lets it outlive the erased entry, so its stats can still be
    // read for the registry; it is deleted on return.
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
    std::shared_ptr<DeviceStats> stats;
    // Without a registry stats stays null, and the bridge and controller run without a monitor
    // entry.
    if (m_registry)
        stats = m_registry->add(record.appId, record.model, record.serial);
    auto bridge = std::make_unique<LslBridge>();
    bridge->setPushTap(m_tap);
    // Must come before the bridge is moved into the controller, which leaves the local pointer
    // null, and before setupStream(), so that no notice is missed. stats is copied here because it
    // is moved away below.
    m_watch.watch(bridge.get(), record.appId, stats);
    auto* controller = new DataController(*family, std::move(bridge));
    if (stats)
        controller->setStats(std::move(stats));
    // Starts the bridge's push thread (no streams until a description brings channels).
    controller->setupStream(record.appId, record.model, record.serial);
    return controller;
}

CommandReply NativeDataChannel::nativeDataInfo(const MemberRecord* sender,
                                               const QString& command)
{
    // Parsed before the sender is checked, so a malformed command gets "unknown cmd" even from a
    // client that is no member.
    const std::optional<NativeDataInfo> info = parseNativeDataInfo(splitCommand(command));
    if (!info)
        return {false, QStringLiteral("unknown cmd")};
    if (!sender)
        return {false, QStringLiteral("invalid client")};
    // A description the decoder or the bridge cannot hold is refused rather than accepted
    // and then silently ignored.
    DataController* controller = controllerOf(*sender);
    if (!controller || !nativeDataInfoFits(*info))
        return {false, QStringLiteral("invalid native data info")};
    controller->setDataInfo(info->typeCode, info->samplesPerPacket, info->channelCount,
                            info->sampleRate, info->bitsPerValue, info->scale,
                            info->channelNames);
    return {true, QString()};
}

void NativeDataChannel::handleNativeData(const MemberRecord* sender, const QString& type,
                                         const QString& value, const QString& text)
{
    if (!sender) {
        m_core.log(QStringLiteral("Please register or join => ") + text);
        return;
    }
    DataController* controller = controllerOf(*sender);
    // The slash belongs to the prefix: "native_data_start/x" does not begin with "native_data/",
    // so the order of these tests does not matter.
    if (type.startsWith(QLatin1String("native_data/"))) {
        // A member without a controller has its packets dropped silently; only types that match
        // none of the prefixes are logged as unknown.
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
