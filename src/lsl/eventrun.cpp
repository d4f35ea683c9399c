/*
 * Carries events from the owner's thread to an LSL outlet and, where there is one, to a tap.
 * push() fills m_queue under the mutex and wakes the push thread; takeRecords() moves the queue
 * into m_taken, which pushTaken() then copies, sends and empties.
 */
#include "lsl/eventrun.h"

#include <QByteArray>
#include <QDebug>

#include <iterator>
#include <utility>

EventRun::EventRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link,
                   const QString& appId, StreamDescription description,
                   std::shared_ptr<PushTapLink> tap)
    : OutletRun(api, std::move(link), consumerRefresh), m_appId(appId),
      m_description(std::move(description)), m_tap(std::move(tap))
{
}

bool EventRun::push(EventSample&& sample)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Events already moved to m_taken do not count: with 1023 queued one more fits, and the
        // next is refused until a pass takes the queue.
        if (int(m_queue.size()) >= queueBound)
            return false;
        m_queue.push_back(std::move(sample));
    }
    wake();
    return true;
}

bool EventRun::requestFence(quint64 fence)
{
    return queueFence(fence);
}

void EventRun::openOutlets()
{
    QString error;
    m_info = createStreamInfo(m_api, m_description, &error);
    // The outlet stays closed after this return, so pushTaken() drops whatever it takes.
    if (!m_info) {
        qDebug().noquote() << error;
        return;
    }
    if (!claimNames({m_description.name}))
        return;
    qDebug().noquote()
        << QStringLiteral("App %1 events stream %2 opened").arg(m_appId, m_description.name);
    const QString name = openWatched(m_outlet, m_info);
    // The tap gets a weak pointer, which does not keep the run alive; the run must be owned by a
    // shared_ptr for it to work.
    if (m_tap && m_outlet.isOpen())
        m_tapStream = m_tap->streamBegan(m_appId, m_description, m_api.outletXml(m_outlet.handle),
                                         weak_from_this());
    announce(m_appId, name);
}

bool EventRun::holdsRecords() const
{
    return !m_queue.empty();
}

void EventRun::takeRecords()
{
    m_taken.assign(std::make_move_iterator(m_queue.begin()),
                   std::make_move_iterator(m_queue.end()));
    // Moving the events out leaves emptied ones behind, which would otherwise be taken again.
    m_queue.clear();
}

bool EventRun::pushTaken()
{
    const bool push = m_outlet.isOpen() && !m_taken.empty();
    // The copy first, so an event an inlet has is in it.
    if (m_tapStream != PushTap::noStream && push) {
        for (const EventSample& sample : m_taken)
            m_tap->textsHanded(m_tapStream, {sample.value, sample.sender}, sample.stamp);
    }
    // Outside the check on push, so a fence passes even in a pass without events, and after the
    // copies it must follow.
    if (m_tap)
        passTakenFences(*m_tap, this);
    if (push) {
        for (const EventSample& sample : m_taken) {
            // Named locals keep the bytes alive through the call; lengths count UTF-8 bytes, so
            // "é" gives 2.
            const QByteArray value = sample.value.toUtf8();
            const QByteArray sender = sample.sender.toUtf8();
            const char* data[2] = {value.constData(), sender.constData()};
            const uint32_t lengths[2] = {uint32_t(value.size()), uint32_t(sender.size())};
            m_api.pushSampleBuftp(m_outlet.handle, data, lengths, sample.stamp, 1);
        }
    }
    m_taken.clear();
    return push;
}

void EventRun::clearRecords()
{
    m_queue.clear();
}

void EventRun::closeOutlets()
{
    if (m_tapStream != PushTap::noStream)
        m_tap->streamEnded(m_tapStream);
    m_outlet.close();
    if (m_info)
        m_api.destroyStreamInfo(m_info);
    m_info = nullptr;
}
