#pragma once

#include "relay/commandreply.h"

#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>

class CoreAccess;
class DeviceStatsRegistry;
class DataController;
class OutletWatch;
class PushTapLink;
struct MemberRecord;

// The native data channel: one data controller for each member whose device type names a
// data controller family, fed with that member's data descriptions, packets and streaming
// requests. Makes each controller's LSL bridge and hands it to the OutletWatch, which tells
// the member's group of its streams. Owns the data controllers, each from its member's arrival
// until it leaves. Owned by the relay core (a child, so it moves with the core), which hands
// every call the member it serves and which it reaches only through CoreAccess, for window-log
// lines; lives in the relay thread.
class NativeDataChannel : public QObject
{
    Q_OBJECT
public:
    // `watch` must outlive the channel.
    NativeDataChannel(CoreAccess& core, OutletWatch& watch, QObject* parent = nullptr);
    ~NativeDataChannel() override;

    // Where the data controllers put their monitor counters; see RelayCore.
    void setDeviceStatsRegistry(DeviceStatsRegistry* registry) { m_registry = registry; }
    // Where the bridges of later data controllers copy what they hand to their outlets (the
    // recorder's link).
    void setPushTap(std::shared_ptr<PushTapLink> tap) { m_tap = std::move(tap); }

    // A member record was made: its data controller starts when its device type has one.
    void memberAdded(const MemberRecord& member);
    // The member leaves or was not kept: its data controller is deleted at once and its
    // monitor entry marked gone. Call before the record goes.
    void memberRemoved(const MemberRecord& member);

    // The native_data_info server command from `sender` (null: a client that is no member).
    CommandReply nativeDataInfo(const MemberRecord* sender, const QString& command);
    // A message without target of any other type from `sender` (null: a client that is no
    // member): native data, a streaming request, or an unknown message.
    void handleNativeData(const MemberRecord* sender, const QString& type, const QString& value,
                          const QString& text);

private:
    DataController* createController(const MemberRecord& record);
    // The data controllers, by the member record they belong to.
    using Controllers =
        std::unordered_map<const MemberRecord*, std::unique_ptr<DataController>>;

    DataController* controllerOf(const MemberRecord& member) const
    {
        const auto found = m_controllers.find(&member);
        return found == m_controllers.end() ? nullptr : found->second.get();
    }
    // Marks the controller's monitor entry gone, then deletes it.
    void release(Controllers::iterator entry);

    CoreAccess& m_core;
    OutletWatch& m_watch;
    DeviceStatsRegistry* m_registry = nullptr; // not owned
    std::shared_ptr<PushTapLink> m_tap;
    Controllers m_controllers;
};
