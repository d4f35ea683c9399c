/*
 * Names the thread and runs its event loop.
 */
#include "net/relaythread.h"

#include "base/crashevidence.h"

#include <QDebug>

RelayThread::RelayThread()
{
    setObjectName(QStringLiteral("relay"));
}

RelayThread::~RelayThread()
{
    qDebug() << "WebSocketThread delete";
}

void RelayThread::run()
{
    // Built here because run() executes in the new thread, the constructor in its creator's.
    const CrashSignalStack crashStack;
    exec();
}
