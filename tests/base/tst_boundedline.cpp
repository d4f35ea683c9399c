/*
 * Runs boundedLine on texts around its bound. A text within maxChars comes back unchanged; a
 * longer one is cut and gets a tail with its full length.
 */
#include "base/boundedline.h"

#include <QtTest>

class TestBoundedLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cutsLongLines_data();
    void cutsLongLines();
};

void TestBoundedLine::cutsLongLines_data()
{
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two units
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << 4 << QString();
    QTest::newRow("shorter") << "abc" << 4 << "abc";
    QTest::newRow("at the bound") << "abcd" << 4 << "abcd";
    QTest::newRow("one past") << "abcde" << 4 << "abcd ... (5 characters)";
    QTest::newRow("far past") << QString(1 << 20, QLatin1Char('x')) << 3
                              << "xxx ... (1048576 characters)";
    // Both bound and tail count UTF-16 units: 2 + 2 + 1 = 5, and the pair ends exactly at unit 4.
    QTest::newRow("pair kept whole")
        << "ab" + pair + "c" << 4 << "ab" + pair + " ... (5 characters)";
    // A cut at 4 would leave half a pair, so it moves back to 3.
    QTest::newRow("pair not split") << "abc" + pair << 4 << "abc ... (5 characters)";
    QTest::newRow("bound 0") << "abc" << 0 << " ... (3 characters)";
}

void TestBoundedLine::cutsLongLines()
{
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    QFETCH(QString, expected);
    QCOMPARE(boundedLine(text, maxChars), expected);
}

QTEST_GUILESS_MAIN(TestBoundedLine)
#include "tst_boundedline.moc"
