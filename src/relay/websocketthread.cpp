#include "relay/websocketthread.h"

#include "relay/websocketserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QWebSocketServer>

WebSocketThread::WebSocketThread(const QString& address, quint16 port, WebSocketServer* server)
    : m_address(address), m_port(port), m_server(server)
{
}

WebSocketThread::~WebSocketThread()
{
    qDebug() << "WebSocketThread delete";
    QMutexLocker locker(&m_mutex);
}

void WebSocketThread::on_sendMessage(const QString& appId, const QString& text)
{
    m_server->on_sendMessage(appId, text);
}

void WebSocketThread::run()
{
    const QMetaObject::Connection selfSend = connect(this, &WebSocketThread::sendMessage, this,
                                                     &WebSocketThread::on_sendMessage,
                                                     Qt::QueuedConnection);
    QWebSocketServer* listener = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        listener = new QWebSocketServer(QStringLiteral("KazmiraServer"),
                                        QWebSocketServer::NonSecureMode);
        m_server->listener = listener;
        connect(listener, &QWebSocketServer::newConnection, m_server,
                &WebSocketServer::onNewConnection, Qt::DirectConnection);
        if (!listener->listen(QHostAddress::Any, m_port)) {
            const QString reason = listener->errorString();
            qWarning().noquote() << "relay server cannot listen on port" << m_port << ":" << reason;
            WebSocketServer::logToWindow(QStringLiteral("Server cannot listen on port %1: %2")
                                             .arg(m_port)
                                             .arg(reason));
        }
    }

    exec();

    {
        QMutexLocker locker(&m_mutex);
        disconnect(listener, &QWebSocketServer::newConnection, m_server,
                   &WebSocketServer::onNewConnection);
        m_server->closeAllClients();
        listener->close();
        listener->deleteLater(); // runs when this thread finishes
        m_server->listener = nullptr;
    }
    disconnect(selfSend);

    // Hand the object back to the GUI thread, so that its deferred deletion there is carried
    // out once this thread has finished.
    if (QCoreApplication* app = QCoreApplication::instance())
        moveToThread(app->thread());
}
