/*
 * Tests the QR code functions in three steps: the symbol width chosen for a text, the pixels
 * painted from a symbol, and a round trip in which zbarimg reads the rendered image back. The size
 * and round-trip tests take their texts from data rows; the pixel test works on one fixed URL.
 */
#include "ui/qrcode.h"
#include "zbardecode.h"

#include <QDateTime>
#include <QStandardPaths>
#include <QtTest>

class TestQrCode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void symbolSize_data();
    void symbolSize();
    void modulesFillTheImageEdgeToEdge();
    void decodesToTheUrl_data();
    void decodesToTheUrl();
};

void TestQrCode::symbolSize_data()
{
    QTest::addColumn<QString>("text");
    // A symbol of version v is 17 + 4v modules wide, so versions 2, 3, 4 and 40 give 25, 29, 33
    // and 177.
    QTest::addColumn<int>("width"); // 0: no symbol

    // Byte capacities at level Q: version 2 holds 20, version 3 holds 32, version 40 holds 1663.
    QTest::newRow("one byte still gets version 2") << "A" << 25;
    QTest::newRow("20 bytes: version 2") << QString(20, QLatin1Char('a')) << 25;
    QTest::newRow("21 bytes: version 3") << QString(21, QLatin1Char('a')) << 29;
    // The 8-bit hint lets the library put a run of digits into the denser numeric mode.
    QTest::newRow("23 digits fit version 2") << QString(23, QLatin1Char('7')) << 25;
    QTest::newRow("NewApp URL") << "ws://192.0.2.2:13145?app=NewApp" << 29;
    QTest::newRow("generated id URL") << "ws://192.0.2.2:13145?app=RQ_20261214170509" << 33;
    QTest::newRow("1663 bytes: version 40") << QString(1663, QLatin1Char('a')) << 177;
    QTest::newRow("1664 bytes: no symbol") << QString(1664, QLatin1Char('a')) << 0;
    // The character takes two bytes in UTF-8, so 832 of them make 1664 bytes, one over the limit.
    QTest::newRow("two-byte characters count as bytes") << QString(832, QChar(0xE9)) << 0;
}

void TestQrCode::symbolSize()
{
    QFETCH(QString, text);
    QFETCH(int, width);

    const QrSymbol symbol = encodeQrSymbol(text);
    QCOMPARE(symbol.width, width);
    QCOMPARE(symbol.modules.size(), width * width);
    QCOMPARE(symbol.isNull(), width == 0);
    QCOMPARE(renderQrCode(text, 220, 220).isNull(), width == 0);
}

void TestQrCode::modulesFillTheImageEdgeToEdge()
{
    const QrSymbol symbol = encodeQrSymbol(QStringLiteral("ws://1.2.3.4:1?app=A"));
    // The URL is exactly 20 bytes, the most version 2 takes; a longer one could change the width.
    QCOMPARE(symbol.width, 25);
    const QImage image = paintQrSymbol(symbol, 220, 220);
    QCOMPARE(image.size(), QSize(220, 220));
    QCOMPARE(image.format(), QImage::Format_ARGB32);

    // 220 / 25 = 8.8 pixels a module: every pixel takes the colour of the module its centre
    // lies in, so there is no white border and no gap between modules.
    for (int py = 0; py < 220; ++py) {
        for (int px = 0; px < 220; ++px) {
            // The half pixel matters near module edges: pixel 26 has its centre at 26.5, which
            // gives 3.01 and module 3, while its left edge would give 2.95 and module 2.
            const int mx = int((px + 0.5) * 25 / 220);
            const int my = int((py + 0.5) * 25 / 220);
            const QRgb expected = symbol.isDark(mx, my) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
            if (image.pixel(px, py) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 (module %3,%4)")
                                     .arg(px).arg(py).arg(mx).arg(my)));
        }
    }
    // The finder pattern's top row is 7 modules = 61.6 pixels dark, then the light separator.
    QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(61, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(62, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(219, 0), qRgb(0, 0, 0));
    // The right finder pattern starts at module 18, or 158.4 pixels, so pixel 158 with its centre
    // at 158.5 is dark and pixel 157 still lies in the separator.
    QCOMPARE(image.pixel(219 - 61, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(219 - 62, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(0, 219), qRgb(0, 0, 0));
}

void TestQrCode::decodesToTheUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("NewApp") << "ws://192.0.2.2:13145?app=NewApp";
    QTest::newRow("generated id")
        << QStringLiteral("ws://192.0.2.2:13145?app=RQ_")
               + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    // QR's alphanumeric mode has no lower-case letters, so an encoder that folded the text to
    // upper case to use it would fail here.
    QTest::newRow("case kept") << "ws://10.0.0.7:13145?app=KZRT_20240305140709aBc";
    QTest::newRow("no address") << "ws://:13145?app=NewApp";
}

void TestQrCode::decodesToTheUrl()
{
    QFETCH(QString, url);
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QSKIP("zbarimg is not installed");
    QCOMPARE(decodeWithZbar(renderQrCode(url, 220, 220)), url);
}

QTEST_MAIN(TestQrCode)
#include "tst_qrcode.moc"
