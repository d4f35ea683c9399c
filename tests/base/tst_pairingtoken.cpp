/*
 * Checks pairing tokens from making to comparing them: random generation, the rules for a token
 * file's text, reading real files, and the byte comparison. The content and compare tests are
 * table driven: Qt Test runs the function ending in _data first and then the test once per row,
 * handing over the columns through QFETCH. An empty error text stands for success, and a refused
 * text gives a token that is not set.
 */
#include "base/pairingtoken.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

// The pairing token: generation, reading from a file, comparison.
class TestPairingToken : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void generatedTokensAreLongRandomAndUrlSafe();
    void fileContent_data();
    void fileContent();
    void readFile();
    void compare_data();
    void compare();
};

void TestPairingToken::generatedTokensAreLongRandomAndUrlSafe()
{
    QSet<QByteArray> seen;
    for (int i = 0; i < 200; ++i) {
        const PairingToken token = PairingToken::generate();
        QVERIFY(token.isSet());
        QCOMPARE(token.text().size(), 24); // 144 bits as base64url, no padding
        // Each character carries 6 bits, so 24 * 6 / 8 gives 18 bytes. Qt's decoder skips
        // characters outside the alphabet, so a single foreign one would leave only 17.
        QCOMPARE(QByteArray::fromBase64(token.text(), QByteArray::Base64UrlEncoding).size(), 18);
        QString error;
        // Every generated token is one a token file may hold.
        QCOMPARE(PairingToken::fromFileContent(token.text(), &error).text(), token.text());
        QVERIFY(token.matches(token.text()));
        // One character short must not match, so a comparison may not stop at the shorter length.
        QVERIFY(!token.matches(token.text().left(23)));
        seen.insert(token.text());
    }
    // The set drops duplicates: one repeated token would leave 199.
    QCOMPARE(seen.size(), 200);
    QVERIFY(!PairingToken().matches(QByteArray())); // no token set matches nothing
}

void TestPairingToken::fileContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("error");

    QTest::newRow("token") << QByteArray("abcdefghijklmnopqrstuv")
                           << QByteArray("abcdefghijklmnopqrstuv") << "";
    QTest::newRow("line end and blanks") << QByteArray("  abcdefghijklmnopqrstuv-._~\r\n")
                                         << QByteArray("abcdefghijklmnopqrstuv-._~") << "";
    QTest::newRow("empty") << QByteArray() << QByteArray()
                           << "the token has 0 characters; it needs at least 22";
    QTest::newRow("blank lines") << QByteArray("\n\n") << QByteArray()
                                 << "the token has 0 characters; it needs at least 22";
    // The line end is trimmed before counting: 22 bytes here, but only 21 characters of token.
    QTest::newRow("too short") << QByteArray("abcdefghijklmnopqrstu\n") << QByteArray()
                               << "the token has 21 characters; it needs at least 22";
    QTest::newRow("too long") << QByteArray(257, 'a') << QByteArray()
                              << "the token has more than 256 characters";
    QTest::newRow("longest") << QByteArray(256, 'a') << QByteArray(256, 'a') << "";
    // 23 letters and a blank are long enough, so it is the blank that is refused; trimming works
    // at the ends only.
    QTest::newRow("blank inside") << QByteArray("abcdefghijk lmnopqrstuvw") << QByteArray()
                                  << "the token may hold only letters, digits and - . _ ~";
    QTest::newRow("two lines") << QByteArray("abcdefghijklmnopqrstuv\nabcdefghijklmnopqrstuv")
                               << QByteArray()
                               << "the token may hold only letters, digits and - . _ ~";
    QTest::newRow("ampersand") << QByteArray("abcdefghijklmnopqrstuv&app=x") << QByteArray()
                               << "the token may hold only letters, digits and - . _ ~";
    // The text is not percent-decoded: %41 does not become an A, the percent sign itself is
    // refused.
    QTest::newRow("percent") << QByteArray("abcdefghijklmnopqrstuv%41") << QByteArray()
                             << "the token may hold only letters, digits and - . _ ~";
    QTest::newRow("non-ASCII") << QByteArray("abcdefghijklmnopqrstuv\xc3\xa9") << QByteArray()
                               << "the token may hold only letters, digits and - . _ ~";
}

void TestPairingToken::fileContent()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, token);
    QFETCH(QString, error);
    // Filled beforehand, so that the rows with an empty error prove that a successful read clears
    // the text.
    QString readError = QStringLiteral("stale");
    const PairingToken read = PairingToken::fromFileContent(content, &readError);
    QCOMPARE(read.text(), token);
    QCOMPARE(read.isSet(), !token.isEmpty());
    QCOMPARE(readError, error);
}

void TestPairingToken::readFile()
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good"));
    const QString bad = dir.filePath(QStringLiteral("bad"));
    const QString huge = dir.filePath(QStringLiteral("huge"));
    for (const auto& [path, content] :
         {std::pair<QString, QByteArray>{good, "secret-secret-secret-secret\n"},
          {bad, "short\n"},
          {huge, QByteArray(10 << 20, 'a')}}) {
        // Each file closes when its pass ends, which writes out the buffered bytes before readFile
        // opens the path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QString error;
    QCOMPARE(PairingToken::readFile(good, &error).text(),
             QByteArray("secret-secret-secret-secret"));
    QCOMPARE(error, QString());
    QVERIFY(!PairingToken::readFile(bad, &error).isSet());
    QCOMPARE(error, QStringLiteral("token file '%1': the token has 5 characters; it needs at "
                                   "least 22")
                        .arg(bad));
    // 10 MiB of a valid character: the same length limit and message apply as for 257 bytes, with
    // the path put in front.
    QVERIFY(!PairingToken::readFile(huge, &error).isSet());
    QCOMPARE(error, QStringLiteral("token file '%1': the token has more than 256 characters")
                        .arg(huge));
    const QString missing = dir.filePath(QStringLiteral("missing"));
    QVERIFY(!PairingToken::readFile(missing, &error).isSet());
    // Only the start is compared, because the reason after it is the system's own wording.
    QVERIFY2(error.startsWith(QStringLiteral("cannot read the token file '%1': ").arg(missing)),
             qPrintable(error));
}

void TestPairingToken::compare_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same") << QByteArray("abcdef") << QByteArray("abcdef") << true;
    // Two empty arrays are equal here, while a token that is not set matches nothing, not even an
    // empty array; the two rules are separate.
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("last byte") << QByteArray("abcdef") << QByteArray("abcdeg") << false;
    QTest::newRow("first byte") << QByteArray("abcdef") << QByteArray("bbcdef") << false;
    QTest::newRow("prefix") << QByteArray("abcdef") << QByteArray("abc") << false;
    QTest::newRow("longer") << QByteArray("abc") << QByteArray("abcdef") << false;
    // The explicit length keeps the zero byte; without it the array would end at the first zero
    // and equal "abc".
    QTest::newRow("zero padded") << QByteArray("abc") << QByteArray("abc\0", 4) << false;
    QTest::newRow("empty against one") << QByteArray() << QByteArray("a") << false;
    QTest::newRow("high bit") << QByteArray("a\x80") << QByteArray("a\x00", 2) << false;
    // Lengths 1 and 257 share their lowest byte, so a length difference cut to 8 bits would be 0
    // and hide the mismatch.
    QTest::newRow("lengths 256 apart") << QByteArray("a") << QByteArray(257, 'a') << false;
}

void TestPairingToken::compare()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    QCOMPARE(constantTimeEquals(a, b), equal);
    // The result may not depend on which side is the longer one.
    QCOMPARE(constantTimeEquals(b, a), equal);
}

QTEST_GUILESS_MAIN(TestPairingToken)
#include "tst_pairingtoken.moc"
