#include "relay/websocketthread.h"

#include <QDebug>

WebSocketThread::WebSocketThread()
{
    setObjectName(QStringLiteral("relay"));
}

WebSocketThread::~WebSocketThread()
{
    qDebug() << "WebSocketThread delete";
}
