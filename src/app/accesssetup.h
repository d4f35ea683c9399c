#pragma once

#include "base/commandline.h"
#include "base/pairingtoken.h"
#include "net/handshakerules.h"

#include <QSslConfiguration>
#include <QString>

// Who may connect, as the command line asks for it: the pairing token (new, or read from its
// file), the allowed origins and the TLS certificate. Built once by main before the relay
// starts; error names the first file that cannot be used, and then the relay must not start.
struct AccessSetup {
    HandshakeRules rules;
    bool tokenGenerated = false; // a new token: nobody knows it until the hub shows it
    QSslConfiguration tls;       // without a certificate: plain ws://
    QString error;

    bool tlsOn() const { return !tls.localCertificate().isNull(); }
};

AccessSetup readAccessSetup(const HubOptions& options);
