/*
 * Passes the calls of outlet threads on to a tap for as long as one is attached. Each forwarding
 * call holds the mutex shared while it runs inside the tap, so several feeders get through at
 * once; detach takes it exclusively to cut the tap off.
 */
#include "lsl/pushtap.h"

#include <mutex>
#include <utility>

void PushTapLink::detach()
{
    // Granted only once every shared holder has left, so this must not be called from inside a tap
    // call, whose thread still holds the lock shared.
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_tap = nullptr;
}

PushTap::StreamId PushTapLink::streamBegan(const QString& appId,
                                           const StreamDescription& description,
                                           const QString& lslXml,
                                           std::weak_ptr<TapFeeder> feeder)
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // The lock spans the tap's call as well as the null test, or detach could return with the call
    // still running.
    return m_tap ? m_tap->streamBegan(appId, description, lslXml, std::move(feeder))
                 : PushTap::noStream;
}

void PushTapLink::streamEnded(PushTap::StreamId stream)
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (m_tap)
        m_tap->streamEnded(stream);
}

void PushTapLink::floatsHanded(PushTap::StreamId stream, const EegEmgSample* records, int count)
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (m_tap)
        m_tap->floatsHanded(stream, records, count);
}

void PushTapLink::textsHanded(PushTap::StreamId stream, const QStringList& texts, double stamp)
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (m_tap)
        m_tap->textsHanded(stream, texts, stamp);
}

void PushTapLink::fencePassed(quint64 fence, TapFeeder* feeder)
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (m_tap)
        m_tap->fencePassed(fence, feeder);
}
