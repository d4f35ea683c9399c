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

// One DER element at offset: its tag, and where its content starts and ends. False when the
// element does not fit into der.
struct DerElement {
    quint8 tag = 0;
    qsizetype begin = 0;
    qsizetype end = 0;
};

bool readDerElement(const QByteArray& der, qsizetype offset, DerElement* element)
{
    if (offset + 2 > der.size())
        return false;
    element->tag = quint8(der.at(offset));
    qsizetype length = quint8(der.at(offset + 1));
    qsizetype at = offset + 2;
    if (length & 0x80) {
        const int bytes = int(length & 0x7f);
        // Up to four length bytes; a key file is at most a megabyte.
        if (bytes == 0 || bytes > 4 || at + bytes > der.size())
            return false;
        length = 0;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | quint8(der.at(at++));
    }
    if (length > der.size() - at)
        return false;
    element->begin = at;
    element->end = at + length;
    return true;
}

// Qt's Schannel backend (Qt 6.4) hands Windows the key inside a PKCS#12 it builds itself, which
// takes RSA and DSA keys only and expects them in their own (PKCS#1) form: an EC key, or an RSA
// key as read from a PKCS#8 file (what "openssl req -newkey rsa:2048" writes), would start a
// server whose every handshake fails. An RSA key is taken out of its PKCS#8 wrapper; anything
// but RSA is refused with a reason.
QSslKey keyForSchannel(const QSslKey& key, const QString& keyPath, QString* error)
{
    if (key.algorithm() != QSsl::Rsa) {
        *error = QStringLiteral("the TLS key '%1' is not an RSA key; Windows' TLS (Schannel) "
                                "serves wss:// with RSA keys only")
                     .arg(keyPath);
        return {};
    }
    const QByteArray pkcs1 = rsaKeyFromPkcs8(key.toDer());
    return pkcs1.isEmpty() ? key : QSslKey(pkcs1, QSsl::Rsa, QSsl::Der, QSsl::PrivateKey);
}

} // namespace

QByteArray rsaKeyFromPkcs8(const QByteArray& der)
{
    static const QByteArray rsaEncryption = QByteArray::fromHex("2a864886f70d010101");
    DerElement info;
    if (!readDerElement(der, 0, &info) || info.tag != 0x30 || info.end != der.size())
        return {};
    DerElement version;
    if (!readDerElement(der, info.begin, &version) || version.tag != 0x02
        || version.end - version.begin != 1 || quint8(der.at(version.begin)) > 1)
        return {};
    DerElement algorithm;
    if (!readDerElement(der, version.end, &algorithm) || algorithm.tag != 0x30)
        return {};
    DerElement oid;
    if (!readDerElement(der, algorithm.begin, &oid) || oid.tag != 0x06 || oid.end > algorithm.end
        || der.mid(oid.begin, oid.end - oid.begin) != rsaEncryption)
        return {};
    DerElement key;
    if (!readDerElement(der, algorithm.end, &key) || key.tag != 0x04 || key.end > info.end)
        return {};
    DerElement rsa;
    const QByteArray inner = der.mid(key.begin, key.end - key.begin);
    if (!readDerElement(inner, 0, &rsa) || rsa.tag != 0x30 || rsa.end != inner.size())
        return {};
    return inner;
}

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
    if (QSslSocket::activeBackend() == QLatin1String("schannel")) {
        key = keyForSchannel(key, keyPath, error);
        if (key.isNull())
            return {};
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for certificates: the pairing token identifies them.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}
