#pragma once

#include <QSslConfiguration>
#include <QString>

// Reads the certificate (PEM; the hub's own first, then any intermediates) and private key
// (PEM, RSA or EC, without a pass phrase) that wss:// is served with. Returns a server
// configuration, or sets error to a sentence naming the file and what is wrong and returns a
// configuration without a certificate. Pure apart from reading the two files.
QSslConfiguration readTlsFiles(const QString& certificatePath, const QString& keyPath,
                               QString* error);
