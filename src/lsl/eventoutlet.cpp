/*
 * Describes a group's events stream and hands the work of running its outlet to an EventRun on a
 * push thread. The constructor builds the description from the application id, keeps its name, and
 * moves the rest into the run before starting the thread. After that push() only passes events to
 * the run's queue, and the destructor asks the run to stop.
 */
#include "lsl/eventoutlet.h"

#include "base/appinfo.h"

#include <QDebug>

#include <utility>

StreamDescription eventStreamDescription(const QString& appId)
{
    StreamDescription description;
    description.name = QStringLiteral("EVENTS-") + appId;
    description.type = QStringLiteral("Markers");
    // The channel order is fixed by EventRun::pushTaken(), which sends the value first and the
    // sender second; the labels below must keep to it.
    description.channelCount = 2;
    // A rate of 0 is how LSL marks an irregular stream, so each event's own stamp gives its time.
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

EventOutlet::EventOutlet(const LslApi& api, const QString& appId,
                         std::shared_ptr<PushTapLink> tap, QObject* parent)
    : OutletOwner(parent)
{
    StreamDescription description = eventStreamDescription(appId);
    // Copied out first, because the next statement moves the description away.
    m_name = description.name;
    m_run = std::make_shared<EventRun>(api, link(), appId, std::move(description), std::move(tap));
    // Started, counted and waited for at the end of main like a device bridge's thread.
    if (!startThread(m_run, QStringLiteral("lsl_events_") + m_name, QThread::InheritPriority)) {
        // No thread: the queue fills up and further events are refused.
        qDebug() << "lsl events thread could not be started";
    }
}

EventOutlet::~EventOutlet()
{
    m_run->requestStop();
}

bool EventOutlet::push(EventSample sample)
{
    // A refused event is not kept anywhere: it ends with this call's parameter, and the caller
    // learns of it only from the false.
    return m_run->push(std::move(sample));
}
