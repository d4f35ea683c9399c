#include "lsl/eventoutlet.h"

#include "lsl/lslapi.h"
#include "lsl/lslstreams.h"
#include "lsl/pushthreads.h"

#include "base/appinfo.h"

#include <QByteArray>
#include <QDebug>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

StreamDescription eventStreamDescription(const QString& appId)
{
    StreamDescription description;
    description.name = QStringLiteral("EVENTS-") + appId;
    description.type = QStringLiteral("Markers");
    description.channelCount = 2;
    description.nominalRate = 0.0;
    description.channelFormat = LslFormat::String;
    description.sourceId = appId + QStringLiteral("-events");
    auto channel = [](const QString& label) {
        return MetaElement::element(
            QStringLiteral("channel"),
            {MetaElement::text(QStringLiteral("label"), label),
             MetaElement::text(QStringLiteral("type"), QStringLiteral("Markers"))});
    };
    const MetaElement software = MetaElement::element(
        QStringLiteral("software"),
        {MetaElement::text(QStringLiteral("name"), QLatin1String(AppInfo::productName)),
         MetaElement::text(QStringLiteral("version"), QLatin1String(AppInfo::version))});
    description.desc
        << MetaElement::text(QStringLiteral("manufacturer"), QStringLiteral("Kazmira"))
        << MetaElement::text(QStringLiteral("application"), appId)
        << MetaElement::element(
               QStringLiteral("channels"),
               {channel(QStringLiteral("event")), channel(QStringLiteral("sender"))})
        << MetaElement::element(QStringLiteral("acquisition"),
                                {MetaElement::text(QStringLiteral("manufacturer"),
                                                   QStringLiteral("Kazmira")),
                                 software});
    return description;
}

// The state one EventOutlet shares with its push thread: the queue, the stop request and the
// way back to the outlet object. The thread holds it to its end, so a thread held inside
// liblsl never outlives what it uses.
class EventRun
{
public:
    EventRun(const LslApi& api, StreamDescription description, EventOutlet* owner)
        : m_api(api), m_description(std::move(description)), m_owner(owner)
    {
    }

    // --- the owner's thread -------------------------------------------------------------
    bool push(EventSample&& sample)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (int(m_queue.size()) >= EventOutlet::queueBound)
                return false;
            m_queue.push_back(std::move(sample));
        }
        m_wake.notify_one();
        return true;
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_owner = nullptr;
        }
        m_wake.notify_one();
    }

    // --- the push thread ----------------------------------------------------------------
    void exec();

private:
    // Runs `notice` on the owner in its thread, queued; dropped once the owner is gone.
    template <typename Notice>
    void post(Notice notice)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_owner)
            return;
        EventOutlet* owner = m_owner;
        QMetaObject::invokeMethod(
            owner, [owner, notice = std::move(notice)] { notice(*owner); }, Qt::QueuedConnection);
    }

    const LslApi& m_api;
    const StreamDescription m_description;

    std::mutex m_mutex; // guards everything below; never held across a liblsl call
    std::condition_variable m_wake;
    std::deque<EventSample> m_queue;
    bool m_stop = false;
    EventOutlet* m_owner;
};

void EventRun::exec()
{
    const LslApi& lsl = m_api;
    const QString name = m_description.name;
    QString error;
    LslStreamInfo info = createStreamInfo(lsl, m_description, &error);
    StreamOutlet outlet(lsl);
    if (info) {
        outlet.open(info);
        post([name](EventOutlet& owner) { Q_EMIT owner.opened(name); });
    } else {
        qDebug().noquote() << error;
    }

    bool consumer = false;
    std::vector<EventSample> taken;
    std::vector<QByteArray> texts;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait_for(lock, EventOutlet::consumerCheck,
                        [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            break;
        taken.assign(std::make_move_iterator(m_queue.begin()),
                     std::make_move_iterator(m_queue.end()));
        m_queue.clear();
        lock.unlock();
        if (outlet.isOpen()) {
            const bool now = lsl.haveConsumers(outlet.handle) != 0;
            if (now != consumer) {
                consumer = now;
                post([name, now](EventOutlet& owner) { Q_EMIT owner.consumerChanged(name, now); });
            }
            // Pushed whether or not a consumer is seen yet: an inlet that has just connected
            // may not be counted, and an event must not be lost to that.
            for (const EventSample& sample : taken) {
                texts = {sample.value.toUtf8(), sample.sender.toUtf8()};
                const char* data[2] = {texts[0].constData(), texts[1].constData()};
                const uint32_t lengths[2] = {uint32_t(texts[0].size()), uint32_t(texts[1].size())};
                lsl.pushSampleBuftp(outlet.handle, data, lengths, sample.stamp, 1);
            }
        }
        taken.clear();
        lock.lock();
    }
    m_queue.clear();
    lock.unlock();
    if (consumer)
        post([name](EventOutlet& owner) { Q_EMIT owner.consumerChanged(name, false); });
    outlet.close();
    if (info)
        lsl.destroyStreamInfo(info);
}

EventOutlet::EventOutlet(const LslApi& api, const StreamDescription& description, QObject* parent)
    : QObject(parent), m_name(description.name),
      m_run(std::make_shared<EventRun>(api, description, this))
{
    // Started, counted and waited for at the end of main like a device bridge's thread.
    const bool started =
        PushThreads::start(QStringLiteral("lsl_events_") + m_name, [run = m_run] { run->exec(); });
    if (!started) {
        // No thread: the queue fills up and further events are refused.
        qDebug() << "lsl events thread could not be started";
    }
}

EventOutlet::~EventOutlet()
{
    m_run->release();
}

bool EventOutlet::push(EventSample sample)
{
    return m_run->push(std::move(sample));
}
