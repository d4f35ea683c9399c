#include "relay/eventchannel.h"

#include "relay/clocksync.h"
#include "relay/eventrequest.h"
#include "relay/memberrecord.h"
#include "relay/outletwatch.h"

#include "devices/devicestats.h"
#include "devices/devicestatsregistry.h"
#include "lsl/eventoutlet.h"
#include "lsl/lslapi.h"
#include "lsl/pushtap.h"

#include <QDebug>

EventChannel::EventChannel(OutletWatch& watch, QObject* parent)
    : QObject(parent), m_watch(watch), m_api(&lslApi())
{
}

EventChannel::~EventChannel()
{
    const QStringList apps = m_streams.keys();
    for (const QString& appId : apps)
        closeStream(appId);
}

void EventChannel::setLslApi(const LslApi* api)
{
    m_api = api;
}

void EventChannel::setClock(std::function<double()> clock)
{
    m_clock = std::move(clock);
}

double EventChannel::now() const
{
    return m_clock ? m_clock() : m_api->clock();
}

EventChannel::Reply EventChannel::clockSync(const QStringList& parts, double receivedAt) const
{
    // The app's time is only echoed, but a number is required so that an app that sends
    // something else learns at once instead of computing with it.
    if (parts.size() < 2 || !readClockTime(parts.at(1)))
        return {false, QStringLiteral("invalid clock_sync: time is not a number")};
    return {true, clockSyncReplyValue(parts.at(1), receivedAt, now())};
}

EventChannel::Reply EventChannel::event(const MemberRecord* sender, const QStringList& parts,
                                        double receivedAt)
{
    if (!sender)
        return {false, QStringLiteral("Please register or join")};
    const EventRequest request = readEventRequest(parts, receivedAt);
    if (!request.ok)
        return {false, request.failure};
    // An app that marks events wants to know they go nowhere; it could keep them itself.
    if (!m_api->available)
        return {false, QStringLiteral("invalid event: LSL streaming is off")};
    Stream* stream = openStream(sender->appId);
    if (!stream->outlet->push(EventSample{request.value, sender->description(), request.stamp}))
        return {false, QStringLiteral("invalid event: too many events waiting")};
    if (stream->stats)
        stream->stats->onPacket(1, 0, 0, monitorClockMs());
    return {true, clockTimeText(request.stamp)};
}

EventChannel::Stream* EventChannel::openStream(const QString& appId)
{
    auto found = m_streams.find(appId);
    if (found != m_streams.end())
        return &*found;
    Stream stream;
    stream.outlet = new EventOutlet(*m_api, appId, m_tap, this);
    if (m_registry) {
        stream.stats = m_registry->add(appId, QStringLiteral("events"), stream.outlet->name());
        // No channels for the trace: events are texts, there is nothing to draw.
        stream.stats->describe(0, 0, {});
        stream.stats->beginRun(monitorClockMs());
    }
    m_watch.watch(stream.outlet, appId, stream.stats);
    return &*m_streams.insert(appId, stream);
}

void EventChannel::groupEmptied(const QString& appId)
{
    closeStream(appId);
}

void EventChannel::closeStream(const QString& appId)
{
    const auto found = m_streams.find(appId);
    if (found == m_streams.end())
        return;
    qDebug().noquote()
        << QStringLiteral("App %1 events stream %2 closed").arg(appId, found->outlet->name());
    if (found->stats) {
        found->stats->clearStreams();
        m_registry->retire(found->stats, monitorClockMs());
    }
    // Its run still pushes what was queued, then closes the outlet on its own.
    delete found->outlet;
    m_streams.erase(found);
}

QString EventChannel::streamName(const QString& appId) const
{
    const auto found = m_streams.constFind(appId);
    return found == m_streams.constEnd() ? QString() : found->outlet->name();
}
