#include "net/tlsfiles.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace {

// A certificate or key file larger than this is no PEM file of one certificate chain.
constexpr qint64 maxPemBytes = 1 << 20;

bool readSmallFile(const QString& path, const QString& what, QByteArray* content,
                   QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the TLS %1 '%2': %3")
                     .arg(what, path, file.errorString());
        return false;
    }
    *content = file.read(maxPemBytes + 1);
    if (content->size() > maxPemBytes) {
        *error = QStringLiteral("the TLS %1 '%2' is too large").arg(what, path);
        return false;
    }
    return true;
}

} // namespace

QSslConfiguration readTlsFiles(const QString& certificatePath, const QString& keyPath,
                               QString* error)
{
    error->clear();
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("TLS is not available: the OpenSSL library was not found");
        return {};
    }
    QByteArray pem;
    if (!readSmallFile(certificatePath, QStringLiteral("certificate"), &pem, error))
        return {};
    const QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("the TLS certificate '%1' holds no PEM certificate")
                     .arg(certificatePath);
        return {};
    }
    if (!readSmallFile(keyPath, QStringLiteral("key"), &pem, error))
        return {};
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error = QStringLiteral("the TLS key '%1' holds no PEM private key without a pass "
                                "phrase")
                     .arg(keyPath);
        return {};
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for certificates: the pairing token identifies them.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}
