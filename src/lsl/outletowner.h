#pragma once

#include "lsl/outletrun.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

// The owner's side of outlet runs (base of the device bridge and of a group's events outlet):
// starts a run on a push thread of its own and turns the run's notices into the signals below,
// delivered in this object's thread. Letting a run go is the run's stop rule (OutletRun), so
// an owner never waits for its thread. Lives in the thread that created it.
class OutletOwner : public QObject
{
    Q_OBJECT
public:
    // Runs already let go report nothing more once the owner is gone.
    ~OutletOwner() override;

    // A run is current: records are taken.
    virtual bool isRunning() const = 0;

Q_SIGNALS:
    void pushThreadRunning();
    // Once per outlet the current or an earlier run opened, in the order they opened.
    void streamOpened(const QString& appId, const QString& streamName);
    // An open stream gained its first consumer or lost its last one, as the push thread saw
    // it on a pass (passes happen while records arrive, and at the run's consumer refresh
    // while none do); a stream that closes with a consumer reports it gone.
    void consumerChanged(const QString& streamName, bool connected);
    void pushThreadFinished();

protected:
    explicit OutletOwner(QObject* parent = nullptr);

    // What a new run reports through.
    const std::shared_ptr<OutletNoticeLink>& link() const { return m_link; }
    // Runs `run` on a new push thread named `name`; the run lives as long as its thread uses
    // it. False when no thread could be started.
    static bool startThread(const std::shared_ptr<OutletRun>& run, const QString& name,
                            QThread::Priority priority);

private:
    const std::shared_ptr<OutletNoticeLink> m_link;
};
