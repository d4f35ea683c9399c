/*
 * Connects outlet runs to a Qt object: notices that runs post through the shared link become this
 * object's signals, and startThread hands a run to a push thread.
 */
#include "lsl/outletowner.h"

#include "base/crashevidence.h"
#include "lsl/pushthreads.h"


OutletOwner::OutletOwner(QObject* parent)
    : QObject(parent), m_link(std::make_shared<OutletNoticeLink>())
{
    m_link->attach(this, OutletNotices{
                             [this] { Q_EMIT pushThreadRunning(); },
                             [this](const QString& appId, const QString& streamName) {
                                 Q_EMIT streamOpened(appId, streamName);
                             },
                             [this](const QString& streamName, bool connected) {
                                 Q_EMIT consumerChanged(streamName, connected);
                             },
                             [this] { Q_EMIT pushThreadFinished(); },
                         });
}

OutletOwner::~OutletOwner()
{
    // The notices capture this, so the link must drop them before the object goes.
    m_link->detach();
}

bool OutletOwner::startThread(const std::shared_ptr<OutletRun>& run, const QString& name,
                              QThread::Priority priority)
{
    // The lambda's copy of the shared pointer keeps the run alive after the owner lets it go.
    return PushThreads::start(
        name,
        [run] {
            const CrashSignalStack crashStack;
            run->exec();
        },
        priority);
}
