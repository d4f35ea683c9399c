#include "net/relaylistener.h"

#include <QSslSocket>

RelayListener::RelayListener(const QSslConfiguration& tls, QObject* parent)
    : QTcpServer(parent), m_tls(tls), m_secure(!tls.localCertificate().isNull())
{
}

void RelayListener::incomingConnection(qintptr socketDescriptor)
{
    if (!m_secure) {
        QTcpServer::incomingConnection(socketDescriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_tls);
    // The request head that the handshake gate waits for arrives only once the TLS handshake
    // is done, so the gate's time bound covers both.
    socket->startServerEncryption();
    addPendingConnection(socket);
}
