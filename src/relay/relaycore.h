#pragma once

#include "relay/appentry.h"
#include "relay/clientid.h"
#include "relay/commandrelay.h"
#include "relay/coreaccess.h"
#include "relay/memberrecord.h"
#include "relay/relaycounters.h"
#include "relay/relaylimits.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <utility>
#include <vector>

class DeviceStatsRegistry;
class EventChannel;
class NativeDataChannel;
class OutletWatch;
class Recorder;
struct ServerCommand;
class RecordingBoard;
struct RecorderSettings;

// The relay without sockets: dispatch of received texts to the server commands, application
// groups and their members, the command relay and the native data channel, keyed by the
// transport's client ids. Texts come in through clientConnected/handleText/clientDisconnected;
// frames to send, window-log lines and the application list go out as signals. Owns the
// application entries, the member records, the command relay and the native data channel.
// Built by main and moved into the relay thread, where every call and every signal happens;
// applications outlive a stop and restart of the transport.
class RelayCore : public QObject, private CoreAccess
{
    Q_OBJECT
public:
    explicit RelayCore(QObject* parent = nullptr);
    ~RelayCore() override;

    // Where the data controllers of device members put their monitor counters: one entry per
    // member from its creation, retired when it leaves. Set before the first client; the
    // registry must outlive the core. Without one (the default) nothing is counted.
    void setDeviceStatsRegistry(DeviceStatsRegistry* registry);
    // The bounds on pending commands, group members and application entries; the defaults
    // until set.
    void setLimits(const RelayLimits& limits);
    // Where the command relay reads the time for command deadlines; the steady clock until set.
    void setCommandClock(CommandRelay::Now now) { m_commands.setClock(std::move(now)); }

    // A client was accepted; peerName is what the connection reports for its peer.
    void clientConnected(ClientId client, const QString& peerName);
    // One received text frame, exactly as received.
    void handleText(ClientId client, const QString& text);
    // The client's connection is gone: a member leaves its group, its commands end.
    void clientDisconnected(ClientId client);

    // Clients, groups, members and messages handled, for the status server of any thread.
    const RelayCounters& counters() const { return m_counters; }

    // The wire form of a notice or broadcast: {"type": type, "value": value}, indented.
    static QString makeTypeValueMessage(const QString& type, const QString& value);

    // The clock exchange and the groups' events streams.
    EventChannel* eventChannel() const { return m_events; }
    // The groups' recordings: where they go and whether they may start, and where the open
    // ones are shown (the board must outlive the core). Set before the first client.
    void setRecorderSettings(const RecorderSettings& settings);
    void setRecordingBoard(RecordingBoard* board);
    Recorder* recorder() const { return m_recorder; }

public Q_SLOTS:
    // Sends the type/value message to every member of appId (of every application when
    // appId is empty).
    void broadcastMessage(const QString& appId, const QString& type,
                          const QString& text) override;
    // Sends text to every member of appId (of every application when appId is empty).
    void sendToApp(const QString& appId, const QString& text);

Q_SIGNALS:
    // One text frame for one client.
    void sendText(ClientId client, const QString& text);
    // The client's connection is to be closed with code and reason; the core has already
    // handled its leaving and expects no clientDisconnected for it.
    void closeClient(ClientId client, quint16 code, const QString& reason);
    // One line for the window log. Lines are built only while something is connected.
    void logLine(const QString& text);
    // The registered application ids, in registration order, after every new member record.
    void appListChanged(const QStringList& appIds);

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    // What the relay keeps per connected client.
    struct ClientState {
        QString peerName;
        MemberRecord* member = nullptr; // null until the client registers or joins
    };
    // One application: its entry and its members in joining order.
    struct Group {
        AppEntry* app = nullptr;
        QVector<MemberRecord*> members;
    };

    // The member record of a client that registered or joined, or null.
    MemberRecord* memberOf(ClientId client) const;
    // What the command relay and the native data channel use (CoreAccess).
    const QVector<MemberRecord*>& groupMembers(const QString& appId) const override;
    void send(ClientId client, const QString& text) override { Q_EMIT sendText(client, text); }
    void sendResult(ClientId client, const QString& id, bool ok, const QString& text) override;
    void log(const QString& text) override
    {
        if (m_logging)
            Q_EMIT logLine(text);
    }

    bool logging() const { return m_logging; }
    // Stores the client, application and member counts in m_counters.
    void publishCounts();

    // Dispatch and application groups (relaycore.cpp). Each handler is given the sender's
    // member record as handleText found it (null for a client that is none yet).
    void handleServerCommand(ClientId client, MemberRecord* self, const QString& id,
                             const QString& command, const QString& text);
    void registerApp(ClientId client, const MemberRecord* self, const QString& id,
                     const QString& deviceType, const QString& model, const QString& serial);
    void joinApp(ClientId client, const MemberRecord* self, const QString& id,
                 const QString& appId, const QString& deviceType, const QString& model,
                 const QString& serial);
    QString admissionRefusal(const QString& appId) const;
    void takeOver(ClientId client, const QString& appId, const QString& deviceType,
                  const QString& serial);
    void makeRoomForApp();
    void addMember(ClientId client, const QString& appId, const QString& deviceType,
                   const QString& model, const QString& serial, bool registered);
    void relayToMember(const MemberRecord* sender, const QString& targetType,
                       const QString& target, const QString& text);
    void sendResultList(ClientId client, const QString& id, bool ok, const QStringList& texts);
    void sendToGroup(const QString& appId, ClientId except, const QString& text);
    QStringList appIds() const;
    QStringList memberDescriptions(const QString& appId) const;
    // record_start, record_stop and record_status; a start or stop the recorder accepts is
    // answered when its file is ready or complete (recordAnswered).
    void handleRecordCommand(ClientId client, const MemberRecord* self, const QString& id,
                             const ServerCommand& command);
    void recordAnswered(quint64 ticket, bool ok, const QString& value);

    QHash<ClientId, ClientState> m_clients;
    // One per registered application, in registration order; past the bound the oldest
    // without members makes room.
    std::vector<std::unique_ptr<AppEntry>> m_apps;
    // One per member client, in joining order.
    std::vector<std::unique_ptr<MemberRecord>> m_members;
    QHash<QString, Group> m_groups; // by application id; one per m_apps entry
    RelayLimits m_limits;
    bool m_logging = false;
    OutletWatch* m_outletWatch;      // child; made before the two channels that use it
    Recorder* m_recorder;            // child; released after the streams that feed it
    EventChannel* m_events;          // child
    NativeDataChannel* m_nativeData; // child
    // Record commands awaiting their answer, by the recorder's ticket.
    struct PendingAnswer {
        ClientId client = 0;
        QString id;
    };
    QHash<quint64, PendingAnswer> m_recordAnswers;
    quint64 m_nextTicket = 1;
    CommandRelay m_commands{*this};
    RelayCounters m_counters;
    int m_groupsWithMembers = 0; // groups whose member list is not empty
};
