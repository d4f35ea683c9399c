// Message dispatch and application groups: classifying received texts, the server commands,
// registering and joining, typed messages, replies and leaving.
#include "relay/relaycore.h"

#include "relay/eventchannel.h"
#include "relay/memberselection.h"
#include "relay/nativedatachannel.h"
#include "relay/outletwatch.h"
#include "relay/relaymessage.h"
#include "relay/servercommand.h"
#include "relay/takeover.h"

#include "recording/recorder.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaMethod>

#include <algorithm>

namespace {

// Close code of a connection whose device came back on a newer one (a private-use code, so an
// app can tell it from every standard closure and does not reconnect to take its device back).
constexpr quint16 closeTakenOver = 4001;

} // namespace

RelayCore::RelayCore(QObject* parent)
    : QObject(parent), m_outletWatch(new OutletWatch(*this, this)),
      m_recorder(new Recorder(this)), m_events(new EventChannel(*m_outletWatch, this)),
      m_nativeData(new NativeDataChannel(*this, *m_outletWatch, this))
{
    m_events->setPushTap(m_recorder->tapLink());
    m_nativeData->setPushTap(m_recorder->tapLink());
    connect(m_recorder, &Recorder::answered, this, &RelayCore::recordAnswered);
    connect(m_recorder, &Recorder::groupNotice, this, &RelayCore::broadcastMessage);
}

void RelayCore::setDeviceStatsRegistry(DeviceStatsRegistry* registry)
{
    m_nativeData->setDeviceStatsRegistry(registry);
    m_events->setDeviceStatsRegistry(registry);
}

void RelayCore::setRecorderSettings(const RecorderSettings& settings)
{
    m_recorder->setSettings(settings);
}

void RelayCore::setRecordingBoard(RecordingBoard* board)
{
    m_recorder->setBoard(board);
}

void RelayCore::setLimits(const RelayLimits& limits)
{
    m_limits = limits;
    m_commands.setMaxPendingPerSender(limits.maxPendingPerSender);
}

RelayCore::~RelayCore()
{
    // The data controllers go in joining order, while their member records still exist.
    for (const std::unique_ptr<MemberRecord>& member : m_members)
        m_nativeData->memberRemoved(*member);
    // The events streams end, then the recordings finish their files; what they would tell
    // the groups goes nowhere now.
    delete m_events;
    m_events = nullptr;
    disconnect(m_recorder, nullptr, this, nullptr);
    delete m_recorder;
    m_recorder = nullptr;
}

void RelayCore::connectNotify(const QMetaMethod& signal)
{
    if (signal == QMetaMethod::fromSignal(&RelayCore::logLine))
        m_logging = true;
}

void RelayCore::disconnectNotify(const QMetaMethod& signal)
{
    // An invalid method means a disconnect of everything.
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&RelayCore::logLine))
        m_logging = isSignalConnected(QMetaMethod::fromSignal(&RelayCore::logLine));
}

QString RelayCore::makeTypeValueMessage(const QString& type, const QString& value)
{
    return makeTypeValueText(type, value);
}

MemberRecord* RelayCore::memberOf(ClientId client) const
{
    const auto found = m_clients.constFind(client);
    return found == m_clients.constEnd() ? nullptr : found->member;
}

const QVector<MemberRecord*>& RelayCore::groupMembers(const QString& appId) const
{
    static const QVector<MemberRecord*> none;
    const auto group = m_groups.constFind(appId);
    return group == m_groups.constEnd() ? none : group->members;
}

void RelayCore::clientConnected(ClientId client, const QString& peerName)
{
    m_clients.insert(client, ClientState{peerName, nullptr});
    publishCounts();
    log(QStringLiteral(" socket connect: ") + peerName + QStringLiteral("\r\n"));
}

void RelayCore::handleText(ClientId client, const QString& text)
{
    m_counters.messagesReceived.fetch_add(1, std::memory_order_relaxed);
    const std::optional<RelayMessage> message = readRelayMessage(text);
    if (!message) {
        log(QStringLiteral("Invalid: ") + text);
        return;
    }
    // Looked up once, here, and handed to whichever handler serves the message.
    MemberRecord* sender = memberOf(client);
    if (message->type == QLatin1String("cmd")) {
        if (message->target.isEmpty() && message->targetType.isEmpty()) {
            handleServerCommand(client, sender, message->id, message->value, text);
            publishCounts(); // a registration or join may have changed them
        } else
            m_commands.relay(client, sender, false, *message, text);
    } else if (message->type == QLatin1String("result_ok")
               || message->type == QLatin1String("result_fail")) {
        m_commands.relay(client, sender, true, *message, text);
    } else if (!message->targetType.isEmpty()) {
        relayToMember(sender, message->targetType, message->target, text);
    } else {
        m_nativeData->handleNativeData(sender, message->type, message->value, text);
    }
}

void RelayCore::handleServerCommand(ClientId client, MemberRecord* self, const QString& id,
                                    const QString& command, const QString& text)
{
    const double arrival = m_events->now(); // the clock exchange's receive time
    log(text);
    const ServerCommand parsed = parseServerCommand(command);
    const QStringList& parts = parsed.parts;
    switch (parsed.kind) {
    case ServerCommand::RegisterApp:
        registerApp(client, self, id, parts.at(1), parts.at(2), parts.at(3));
        return;
    case ServerCommand::JoinApp:
        joinApp(client, self, id, parts.at(1), parts.at(2), parts.at(3), parts.at(4));
        return;
    case ServerCommand::ListApps:
        sendResultList(client, id, true, appIds());
        return;
    case ServerCommand::ListOwnMembers:
        if (self)
            sendResultList(client, id, true, memberDescriptions(self->appId));
        else
            sendResult(client, id, false, QStringLiteral("Please register or join"));
        return;
    case ServerCommand::ListMembers:
        sendResultList(client, id, true, memberDescriptions(parts.at(1)));
        return;
    case ServerCommand::NativeDataInfo: {
        const CommandReply reply = m_nativeData->nativeDataInfo(self, command);
        sendResult(client, id, reply.ok, reply.value);
        return;
    }
    case ServerCommand::ClockSync: {
        const EventChannel::Reply reply = m_events->clockSync(parts, arrival);
        sendResult(client, id, reply.ok, reply.value);
        return;
    }
    case ServerCommand::Event: {
        const EventChannel::Reply reply = m_events->event(self, parts, arrival);
        sendResult(client, id, reply.ok, reply.value);
        return;
    }
    case ServerCommand::RecordStart:
    case ServerCommand::RecordStop:
    case ServerCommand::RecordStatus:
        handleRecordCommand(client, self, id, parsed);
        return;
    case ServerCommand::Unknown:
        break;
    }
    sendResult(client, id, false, QStringLiteral("unknown cmd"));
}

void RelayCore::handleRecordCommand(ClientId client, const MemberRecord* self, const QString& id,
                                    const ServerCommand& command)
{
    const QString appId = self ? self->appId : QString();
    std::optional<Recorder::Reply> reply;
    const quint64 ticket = m_nextTicket;
    if (command.kind == ServerCommand::RecordStart)
        reply = m_recorder->start(appId, command.parts, ticket);
    else if (command.kind == ServerCommand::RecordStop)
        reply = m_recorder->stop(appId, ticket);
    else
        reply = m_recorder->status(appId);
    if (reply) {
        sendResult(client, id, reply->ok, reply->value);
        return;
    }
    ++m_nextTicket;
    m_recordAnswers.insert(ticket, PendingAnswer{client, id});
}

void RelayCore::recordAnswered(quint64 ticket, bool ok, const QString& value)
{
    const PendingAnswer pending = m_recordAnswers.take(ticket);
    // The member who asked may have gone meanwhile.
    if (m_clients.contains(pending.client))
        sendResult(pending.client, pending.id, ok, value);
}

// The registration key deviceType + "_" + serial finds an application only when it spells
// that application's id exactly, that is when the serial is the id's time stamp. A client
// that sends it is re-attached to the application's entry without becoming a member. An
// entry's client only records the last attachment: it is never used to send, and may name a
// client that has gone.
void RelayCore::registerApp(ClientId client, const MemberRecord* self, const QString& id,
                            const QString& deviceType, const QString& model,
                            const QString& serial)
{
    QString appId;
    if (self)
        appId = self->appId;
    if (appId.isEmpty()) {
        const auto group = m_groups.constFind(deviceType + QLatin1Char('_') + serial);
        if (group != m_groups.constEnd()) {
            appId = group->app->appId;
            group->app->client = client;
        }
    }
    if (appId.isEmpty()) {
        // Generated ids carry the local time to the second, so two registrations of one
        // device type within the same second get the same id: the second finds it registered
        // and joins the first one's group.
        appId = deviceType + QLatin1Char('_')
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
        takeOver(client, appId, deviceType, serial);
        const QString refusal = admissionRefusal(appId);
        if (!refusal.isEmpty()) {
            sendResult(client, id, false, refusal);
            return;
        }
        addMember(client, appId, deviceType, model, serial, true);
    }
    sendResult(client, id, true, appId);
}

void RelayCore::joinApp(ClientId client, const MemberRecord* self, const QString& id,
                        const QString& appId, const QString& deviceType, const QString& model,
                        const QString& serial)
{
    if (!m_groups.contains(appId)) {
        sendResult(client, id, false, QStringLiteral("invalid join appid"));
        return;
    }
    if (self) {
        if (self->appId == appId)
            sendResult(client, id, true, appId);
        else
            sendResult(client, id, false,
                       QStringLiteral("invalid join, old appid is: ") + self->appId);
        return;
    }
    const auto keyed = m_groups.constFind(deviceType + QLatin1Char('_') + serial);
    if (keyed != m_groups.constEnd()) {
        AppEntry* app = keyed->app;
        if (app->appId == appId) {
            app->client = client;
            sendResult(client, id, true, appId);
        } else {
            sendResult(client, id, false,
                       QStringLiteral("invalid join, old appid is: ") + app->appId);
        }
        return;
    }
    takeOver(client, appId, deviceType, serial);
    const QString refusal = admissionRefusal(appId);
    if (!refusal.isEmpty()) {
        sendResult(client, id, false, refusal);
        return;
    }
    addMember(client, appId, deviceType, model, serial, false);
    sendResult(client, id, true, appId);
}

// Why a new member of appId cannot be admitted, or an empty text when it can. An existing
// group takes at most the member bound. A new application needs an entry: past the bound the
// oldest entry without members gives way (makeRoomForApp), so only when every entry has
// members is the registration refused. Refusing instead would let any client lock out every
// later registration for good, since entries outlive their members.
QString RelayCore::admissionRefusal(const QString& appId) const
{
    const auto group = m_groups.constFind(appId);
    if (group != m_groups.constEnd()) {
        if (group->members.size() >= m_limits.maxMembersPerGroup)
            return QStringLiteral("too many members");
        return QString();
    }
    if (int(m_apps.size()) < m_limits.maxApps)
        return QString();
    for (const std::unique_ptr<AppEntry>& app : m_apps) {
        if (m_groups.value(app->appId).members.isEmpty())
            return QString();
    }
    return QStringLiteral("too many applications");
}

// A device that comes back on a new connection (a phone that roamed or woke up and rejoins)
// while its old connection is still a member of the group: the newer one takes over at once.
// The old connection is closed and leaves as if it had disconnected: the group hears its
// member_offline, and its bridge lets its run go; the newcomer's bridge opens its outlets
// under the same names only once the old run has closed them (OutletNames), so a recorder
// never sees two streams of one name and its inlet recovers onto the new one.
void RelayCore::takeOver(ClientId client, const QString& appId, const QString& deviceType,
                         const QString& serial)
{
    const auto group = m_groups.constFind(appId);
    if (group == m_groups.constEnd())
        return;
    const MemberRecord* old = takenOverMember(group->members, client, deviceType, serial);
    if (!old)
        return;
    const ClientId oldClient = old->client;
    const QString text = QStringLiteral("App ") + appId + QStringLiteral(" member ")
        + old->description() + QStringLiteral(" taken over by a new connection");
    qInfo().noquote() << text;
    log(text);
    Q_EMIT closeClient(oldClient, closeTakenOver, QStringLiteral("taken over"));
    clientDisconnected(oldClient);
}

// Removes the oldest application entry without members while the entries are at their
// bound. Its id can no longer be joined, as after a restart of the hub.
void RelayCore::makeRoomForApp()
{
    if (int(m_apps.size()) < m_limits.maxApps)
        return;
    for (auto app = m_apps.begin(); app != m_apps.end(); ++app) {
        const auto group = m_groups.find((*app)->appId);
        if (!group->members.isEmpty())
            continue;
        log(QStringLiteral("App ") + (*app)->appId
            + QStringLiteral(" removed: the oldest application without members"));
        m_groups.erase(group);
        m_apps.erase(app);
        return;
    }
}

void RelayCore::addMember(ClientId client, const QString& appId, const QString& deviceType,
                          const QString& model, const QString& serial, bool registered)
{
    auto record = std::make_unique<MemberRecord>();
    record->client = client;
    record->appId = appId;
    record->deviceType = deviceType;
    record->model = model;
    record->serial = serial;
    record->registered = registered;
    m_nativeData->memberAdded(*record);

    if (!m_groups.contains(appId))
        makeRoomForApp();
    Group& group = m_groups[appId];
    if (!group.app) {
        m_apps.push_back(std::make_unique<AppEntry>(AppEntry{appId, client}));
        group.app = m_apps.back().get();
    }
    const QString notice =
        makeTypeValueMessage(QStringLiteral("member_online"), record->description());
    const auto state = m_clients.find(client);
    if (state == m_clients.end() || state->member) {
        // Callers make members only of connected clients that are none yet; never keep a
        // second record.
        m_nativeData->memberRemoved(*record);
    } else {
        m_groupsWithMembers += group.members.isEmpty() ? 1 : 0;
        group.members.append(record.get());
        state->member = record.get();
        m_members.push_back(std::move(record));
    }
    Q_EMIT appListChanged(appIds());
    log(QStringLiteral("App ") + appId + QStringLiteral(" => ") + notice);
    sendToGroup(appId, client, notice);
}

void RelayCore::relayToMember(const MemberRecord* sender, const QString& targetType,
                              const QString& target, const QString& text)
{
    if (!sender) {
        log(QStringLiteral("Invalid client broadcast: ") + text);
        return;
    }
    log(QStringLiteral("App ") + sender->appId + QStringLiteral(" => ") + text);
    const Group& group = m_groups[sender->appId];
    if (const MemberRecord* receiver = selectMember(group.members, *sender, target, targetType))
        Q_EMIT sendText(receiver->client, text);
}

void RelayCore::sendResult(ClientId client, const QString& id, bool ok, const QString& text)
{
    const QString reply = makeResultText(id, ok, text);
    if (logging()) {
        const MemberRecord* self = memberOf(client);
        const QString prefix = self ? QStringLiteral("App ") + self->appId + QLatin1Char(' ')
                                    : QString();
        log(prefix + QStringLiteral("cmd result:=> ") + reply + QStringLiteral("\r\n"));
    }
    Q_EMIT sendText(client, reply);
}

void RelayCore::sendResultList(ClientId client, const QString& id, bool ok,
                               const QStringList& texts)
{
    const QString reply = makeResultListText(id, ok, texts);
    log(QStringLiteral("cmd result:=> ") + reply + QStringLiteral("\r\n"));
    Q_EMIT sendText(client, reply);
}

void RelayCore::broadcastMessage(const QString& appId, const QString& type, const QString& text)
{
    sendToApp(appId, makeTypeValueMessage(type, text));
}

void RelayCore::sendToApp(const QString& appId, const QString& text)
{
    log(QStringLiteral("App: ") + appId + QStringLiteral(" => ") + text);
    if (appId.isEmpty()) {
        for (const std::unique_ptr<MemberRecord>& member : m_members)
            Q_EMIT sendText(member->client, text);
        return;
    }
    const auto group = m_groups.constFind(appId);
    if (group == m_groups.constEnd())
        return;
    for (const MemberRecord* member : group->members)
        Q_EMIT sendText(member->client, text);
}

void RelayCore::sendToGroup(const QString& appId, ClientId except, const QString& text)
{
    const auto group = m_groups.constFind(appId);
    if (group == m_groups.constEnd())
        return;
    for (const MemberRecord* member : group->members) {
        if (member->client != except)
            Q_EMIT sendText(member->client, text);
    }
}

// The application's entry and its id stay registered; commands that others sent to the
// leaving member stay pending.
void RelayCore::clientDisconnected(ClientId client)
{
    const auto state = m_clients.find(client);
    if (state == m_clients.end())
        return;
    MemberRecord* record = state->member;
    const QString peerName = state->peerName;
    m_clients.erase(state);
    publishCounts();
    if (!record)
        return;
    const QString notice =
        makeTypeValueMessage(QStringLiteral("member_offline"), record->description());
    log(QStringLiteral("App ") + record->appId + QStringLiteral(" => ") + notice);
    sendToGroup(record->appId, client, notice);
    // Released at once, not deferred: a deferred deletion posted while the relay stops would
    // never run. Nothing calls this from inside the controller; notices its bridge has queued
    // for it are dropped with it.
    m_nativeData->memberRemoved(*record);
    m_commands.dropCommandsOf(record);
    const auto owned = std::find_if(
        m_members.begin(), m_members.end(),
        [record](const std::unique_ptr<MemberRecord>& member) { return member.get() == record; });
    Q_ASSERT(owned != m_members.end()); // every client's record is in m_members
    const std::unique_ptr<MemberRecord> gone = std::move(*owned);
    m_members.erase(owned);
    Group& group = m_groups[record->appId];
    if (group.members.removeOne(record) && group.members.isEmpty()) {
        --m_groupsWithMembers;
        m_events->groupEmptied(record->appId);
        m_recorder->groupEmptied(record->appId);
    }
    publishCounts();
    log(QStringLiteral(" socket disconnect: ") + peerName + QStringLiteral("\r\n"));
}

void RelayCore::publishCounts()
{
    m_counters.clients.store(m_clients.size(), std::memory_order_relaxed);
    m_counters.applications.store(int(m_apps.size()), std::memory_order_relaxed);
    m_counters.groupsWithMembers.store(m_groupsWithMembers, std::memory_order_relaxed);
    m_counters.members.store(int(m_members.size()), std::memory_order_relaxed);
}

QStringList RelayCore::appIds() const
{
    QStringList ids;
    ids.reserve(m_apps.size());
    for (const std::unique_ptr<AppEntry>& app : m_apps)
        ids.append(app->appId);
    return ids;
}

QStringList RelayCore::memberDescriptions(const QString& appId) const
{
    QStringList descriptions;
    const auto group = m_groups.constFind(appId);
    if (group == m_groups.constEnd())
        return descriptions;
    for (const MemberRecord* member : group->members)
        descriptions.append(member->description());
    return descriptions;
}
