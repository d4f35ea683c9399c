#pragma once

#include <QSslConfiguration>
#include <QString>

// Reads the certificate (PEM; the hub's own first, then any intermediates) and private key
// (PEM, RSA or EC, without a pass phrase) that wss:// is served with. With Windows' own TLS
// (Qt's Schannel backend) the key must be RSA, in either PEM form. Returns a server
// configuration, or sets error to a sentence naming the file and what is wrong and returns a
// configuration without a certificate. Pure apart from reading the two files.
QSslConfiguration readTlsFiles(const QString& certificatePath, const QString& keyPath,
                               QString* error);

// The RSA private key (PKCS#1 RSAPrivateKey, DER) inside an unencrypted PKCS#8 PrivateKeyInfo
// (DER, the form of "BEGIN PRIVATE KEY") whose algorithm is rsaEncryption; empty for anything
// else (another algorithm, an encrypted key, a malformed or cut structure, bytes after it).
QByteArray rsaKeyFromPkcs8(const QByteArray& der);
