#pragma once

#include "relay/clientid.h"
#include "relay/commandreply.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class DeviceStats;
class DeviceStatsRegistry;
class EventOutlet;
class OutletWatch;
class PushTapLink;
struct LslApi;
struct MemberRecord;

// The clock exchange and the events of application groups: answers clock_sync, checks events
// and keeps one events stream per group, opened on its first event and closed when its last
// member leaves. Each stream has a monitor entry (model "events"); what the stream does is
// told to the group and the entry by the OutletWatch. Owned by the relay core; lives in the
// relay thread.
class EventChannel : public QObject
{
    Q_OBJECT
public:
    using Reply = CommandReply;

    // `watch` hears each stream's notices; it must outlive the channel.
    explicit EventChannel(OutletWatch& watch, QObject* parent = nullptr);
    ~EventChannel() override;

    // The liblsl entry points and the clock (LSL seconds) to use; the process-wide ones until
    // set. `api` must outlive every events stream's push thread.
    void setLslApi(const LslApi* api);
    void setClock(std::function<double()> clock);
    void setDeviceStatsRegistry(DeviceStatsRegistry* registry) { m_registry = registry; }
    // Where each events stream's outlet thread copies what it pushes (the recorder's link).
    void setPushTap(std::shared_ptr<PushTapLink> tap) { m_tap = std::move(tap); }

    // The hub's clock now (LSL seconds).
    double now() const;

    // "clock_sync/" + t1, received at `receivedAt`: t1 as sent, the receive and the send time.
    Reply clockSync(const QStringList& parts, double receivedAt) const;
    // "event/" + time + "/" + value from `sender` (null for a client that is no member),
    // received at `receivedAt`. Accepted: queued for the group's stream, answered with its
    // stamp. Refused: nothing changes.
    Reply event(const MemberRecord* sender, const QStringList& parts, double receivedAt);
    // The group has no member left: its events stream closes.
    void groupEmptied(const QString& appId);

    // The name of the group's open events stream, or an empty text.
    QString streamName(const QString& appId) const;

private:
    struct Stream {
        EventOutlet* outlet = nullptr; // owned
        std::shared_ptr<DeviceStats> stats;
    };
    Stream* openStream(const QString& appId);
    void closeStream(const QString& appId);

    OutletWatch& m_watch;
    const LslApi* m_api;
    std::function<double()> m_clock;
    DeviceStatsRegistry* m_registry = nullptr; // not owned
    std::shared_ptr<PushTapLink> m_tap;
    QHash<QString, Stream> m_streams;           // by application id
};
