#include "lsl/outletrun.h"

#include "lsl/lslstreams.h"
#include "lsl/outletnames.h"

#include <QDebug>
#include <QMetaObject>
#include <QObject>

#include <utility>

void OutletNoticeLink::attach(QObject* receiver, OutletNotices notices)
{
    auto shared = std::make_shared<const OutletNotices>(std::move(notices));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = receiver;
    m_notices = std::move(shared);
}

void OutletNoticeLink::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_receiver = nullptr;
    m_notices.reset();
}

void OutletNoticeLink::post(std::function<void(const OutletNotices&)> notice)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receiver)
        return;
    // Posted while the receiver cannot go away; if it goes before delivery, Qt drops the event.
    QMetaObject::invokeMethod(
        m_receiver, [notices = m_notices, notice = std::move(notice)] { notice(*notices); },
        Qt::QueuedConnection);
}

OutletRun::OutletRun(const LslApi& api, std::shared_ptr<OutletNoticeLink> link,
                     std::chrono::milliseconds consumerRefresh)
    : m_api(api), m_link(std::move(link)), m_consumerRefresh(consumerRefresh)
{
}

OutletRun::~OutletRun() = default;

void OutletRun::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_stopRequested.store(true);
    m_wake.notify_one();
    OutletNames::wake();
}

bool OutletRun::buffersEmpty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !holdsRecords();
}

bool OutletRun::claimNames(const QStringList& names)
{
    // An earlier connection of the same device, or an earlier life of the same group, may
    // still be closing outlets of these names.
    const bool waits = OutletNames::held(names.first());
    if (waits)
        qDebug().noquote() << "waiting for the earlier outlets of" << names.first()
                           << "to close";
    if (!OutletNames::claim(names, [this] { return m_stopRequested.load(); }))
        return false;
    if (waits)
        qDebug().noquote() << "the earlier outlets of" << names.first() << "are closed";
    m_names = names;
    return true;
}

QString OutletRun::openWatched(StreamOutlet& outlet, LslStreamInfo description)
{
    outlet.open(description);
    const QString name = QString::fromUtf8(m_api.getName(description));
    if (outlet.isOpen())
        m_watches.push_back(ConsumerWatch{&outlet, name, false});
    return name;
}

void OutletRun::announce(const QString& appId, const QString& name)
{
    m_link->post([appId, name](const OutletNotices& notices) {
        notices.streamOpened(appId, name);
    });
}

bool OutletRun::hasConsumer(const StreamOutlet& outlet) const
{
    for (const ConsumerWatch& watch : m_watches) {
        if (watch.outlet == &outlet)
            return watch.consumer;
    }
    return false;
}

// One question per open outlet and pass; a change is reported, not every answer.
void OutletRun::refreshConsumers()
{
    for (ConsumerWatch& watch : m_watches) {
        const bool now = watch.outlet->isOpen() && m_api.haveConsumers(watch.outlet->handle) != 0;
        if (now == watch.consumer)
            continue;
        watch.consumer = now;
        m_link->post([name = watch.name, now](const OutletNotices& notices) {
            notices.consumerChanged(name, now);
        });
    }
}

void OutletRun::exec()
{
    m_link->post([](const OutletNotices& notices) { notices.running(); });
    openOutlets();

    bool delivered = false; // something went to an outlet
    auto ready = [this] { return m_stop || holdsRecords() || !m_fences.empty(); };
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_watches.empty()) {
            m_wake.wait(lock, ready);
        } else if (!m_wake.wait_for(lock, m_consumerRefresh, ready)) {
            // Nothing is sent: a pass without records keeps the consumer flags true.
            lock.unlock();
            refreshConsumers();
            lock.lock();
            continue;
        }
        // A stop still pushes what the owner appended before it: the owner appends nothing
        // from the stop on, so this ends after at most one more pass.
        if (m_stop && !holdsRecords() && m_fences.empty()) {
            m_leaving = true;
            break;
        }
        takeRecords();
        std::swap(m_fences, m_takenFences);
        lock.unlock();
        refreshConsumers();
        delivered = pushTaken() || delivered;
        m_takenFences.clear();
        lock.lock();
    }
    if (delivered)
        m_wake.wait_for(lock, outletLinger, [] { return false; });
    clearRecords();
    m_fences.clear();
    lock.unlock();

    // The streams close: a consumer they still had is gone with them.
    for (const ConsumerWatch& watch : m_watches) {
        if (watch.consumer) {
            m_link->post([name = watch.name](const OutletNotices& notices) {
                notices.consumerChanged(name, false);
            });
        }
    }
    m_watches.clear();
    closeOutlets();
    if (!m_names.isEmpty())
        OutletNames::release(m_names);
    m_link->post([](const OutletNotices& notices) { notices.finished(); });
}

bool OutletRun::queueFence(quint64 fence)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_leaving)
            return false;
        m_fences.push_back(fence);
    }
    wake();
    return true;
}

void OutletRun::passTakenFences(PushTapLink& tap, TapFeeder* feeder) const
{
    for (const quint64 fence : m_takenFences)
        tap.fencePassed(fence, feeder);
}
