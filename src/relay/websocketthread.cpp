/*
 * Runs an event loop on the thread, keeping a CrashSignalStack alive from before exec() until it
 * returns.
 */
#include "relay/websocketthread.h"

#include "base/crashevidence.h"

#include <QDebug>

WebSocketThread::WebSocketThread()
{
    setObjectName(QStringLiteral("relay"));
}

WebSocketThread::~WebSocketThread()
{
    qDebug() << "WebSocketThread delete";
}

void WebSocketThread::run()
{
    const CrashSignalStack crashStack;
    exec();
}
