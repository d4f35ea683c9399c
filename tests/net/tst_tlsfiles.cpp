#include "net/tlsfiles.h"

#include <QtTest>

namespace {

// A throwaway 512-bit RSA key as "openssl genpkey" writes it (PKCS#8), and the same key as
// "openssl rsa -traditional" writes it (PKCS#1).
const char pkcs8Rsa[] =
    "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAonw9RHO8WLvZn8p+"
    "t6crCeaj+XzFc6NEREeyOt8s6/s9fN4Kgbzmq4y99H6S3B3aSy0Svjd4qYX8Y/nM"
    "bksmnQIDAQABAkBWlE7tL6JXwdjnTTYSVBAZ2XzcTsDDqmaQ34c32X2NS9u8fcmL"
    "zZEcKfqId+VXDrghmsFmOcroK9qZliEeyRqBAiEA13nSDTzS8we4jKedBEz50gpo"
    "+0l1/b7KZ4EFgX3Lk70CIQDBCyph9/B2ToMSYgcC8Zupp098xLCU4+yVIe94oDWc"
    "YQIhALaj3XW2/p9dBgLC+AZzMLXmeQG2TLreAzYkWIRgGjSJAiEApeBsSMZ+D4qj"
    "QhaNo8/sTDmCKdnxSd8YGYWRentf1cECIDB0DlvoHAekPS9aXQ79+SrpIpzoIBfu"
    "QkaI8KPjENvH";
const char pkcs1Rsa[] =
    "MIIBOwIBAAJBAKJ8PURzvFi72Z/KfrenKwnmo/l8xXOjRERHsjrfLOv7PXzeCoG8"
    "5quMvfR+ktwd2kstEr43eKmF/GP5zG5LJp0CAwEAAQJAVpRO7S+iV8HY5002ElQQ"
    "Gdl83E7Aw6pmkN+HN9l9jUvbvH3Ji82RHCn6iHflVw64IZrBZjnK6CvamZYhHska"
    "gQIhANd50g080vMHuIynnQRM+dIKaPtJdf2+ymeBBYF9y5O9AiEAwQsqYffwdk6D"
    "EmIHAvGbqadPfMSwlOPslSHveKA1nGECIQC2o911tv6fXQYCwvgGczC15nkBtky6"
    "3gM2JFiEYBo0iQIhAKXgbEjGfg+Ko0IWjaPP7Ew5ginZ8UnfGBmFkXp7X9XBAiAw"
    "dA5b6BwHpD0vWl0O/fkq6SKc6CAX7kJGiPCj4xDbxw==";
// A P-256 key as "openssl genpkey -algorithm EC" writes it (PKCS#8).
const char pkcs8Ec[] =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg7YTm78T1onPGlv80"
    "9sFLKFUvQxJ+GQP/hO+dsv5Bs62hRANCAAT4vAXT4X2kTAGJAO4Zfz++LelyHKh9"
    "/nnM614XdRIwkyKqJB0iE7Pf9ykP1PuNn9vaQCRtpmx2Xm3/v9CwPCD3";

} // namespace

// Windows' TLS takes RSA keys in their own form only; the hub unwraps the PKCS#8 form that
// openssl writes by default.
class TestTlsFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rsaKeyFromPkcs8_data();
    void rsaKeyFromPkcs8();
};

void TestTlsFiles::rsaKeyFromPkcs8_data()
{
    QTest::addColumn<QByteArray>("der");
    QTest::addColumn<QByteArray>("rsa");

    const QByteArray wrapped = QByteArray::fromBase64(pkcs8Rsa);
    const QByteArray own = QByteArray::fromBase64(pkcs1Rsa);
    QTest::newRow("RSA in PKCS#8: its PKCS#1 form") << wrapped << own;
    QTest::newRow("already PKCS#1") << own << QByteArray();
    QTest::newRow("EC in PKCS#8") << QByteArray::fromBase64(pkcs8Ec) << QByteArray();
    QTest::newRow("cut short") << wrapped.left(wrapped.size() - 1) << QByteArray();
    QTest::newRow("bytes after it") << wrapped + QByteArray(1, '\0') << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // version 0, rsaEncryption, NULL, then an octet string holding the smallest sequence.
    const QByteArray algorithm = QByteArray::fromHex("300d06092a864886f70d0101010500");
    QTest::newRow("smallest well-formed")
        << QByteArray::fromHex("301a020100") + algorithm + QByteArray::fromHex("0406300402020000")
        << QByteArray::fromHex("300402020000");
    QTest::newRow("version 2 of the format")
        << QByteArray::fromHex("301a020102") + algorithm + QByteArray::fromHex("0406300402020000")
        << QByteArray();
    QTest::newRow("the inner key is no sequence")
        << QByteArray::fromHex("301a020100") + algorithm + QByteArray::fromHex("0406020402020000")
        << QByteArray();
    QTest::newRow("an inner length beyond the key")
        << QByteArray::fromHex("301a020100") + algorithm + QByteArray::fromHex("0406300902020000")
        << QByteArray();
    QTest::newRow("a length of five bytes")
        << QByteArray::fromHex("3085000000001a020100") + algorithm << QByteArray();
    // An encrypted PKCS#8 key: a sequence of the encryption's algorithm and an octet string.
    QTest::newRow("encrypted")
        << QByteArray::fromHex("3015300d06092a864886f70d01050d0500040400010203") << QByteArray();
}

void TestTlsFiles::rsaKeyFromPkcs8()
{
    QFETCH(QByteArray, der);
    QFETCH(QByteArray, rsa);
    QCOMPARE(::rsaKeyFromPkcs8(der), rsa);
}

QTEST_GUILESS_MAIN(TestTlsFiles)
#include "tst_tlsfiles.moc"
