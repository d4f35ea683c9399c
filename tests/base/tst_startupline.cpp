/*
 * Checks the line that names the program, its version, the liblsl version and the two folders. The
 * liblsl version comes as one number, major * 100 + minor, and 0 stands for no liblsl.
 */
#include "base/startupline.h"

#include <QtTest>

class TestStartupLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void line_data();
    void line();
};

void TestStartupLine::line_data()
{
    QTest::addColumn<int>("lslVersion");
    QTest::addColumn<QString>("logFolder");
    QTest::addColumn<QString>("crashFolder");
    QTest::addColumn<QString>("expected");

    QTest::newRow("unpacked copy with liblsl 1.16")
        << 116 << "/opt/hub/log" << "/opt/hub"
        << "KZM_BCI_TOOLS 1.0.16, liblsl 1.16; log folder: /opt/hub/log; crash database: /opt/hub";
    // 105 splits into 105 / 100 = 1 and 105 % 100 = 5, printed as 1.5 without a leading zero; 1203
    // below gives 12.3 in the same way.
    QTest::newRow("minor version below ten")
        << 105 << "/opt/hub/log" << "/opt/hub"
        << "KZM_BCI_TOOLS 1.0.16, liblsl 1.5; log folder: /opt/hub/log; crash database: /opt/hub";
    QTest::newRow("a major version of two digits")
        << 1203 << "/opt/hub/log" << "/opt/hub"
        << "KZM_BCI_TOOLS 1.0.16, liblsl 12.3; log folder: /opt/hub/log; crash database: /opt/hub";
    QTest::newRow("installed, without liblsl")
        << 0 << "/var/log/kzm-bci-tools" << "/root/.local/share/KZM_BCI_TOOLS/crash-reports"
        << "KZM_BCI_TOOLS 1.0.16, no liblsl; log folder: /var/log/kzm-bci-tools; "
           "crash database: /root/.local/share/KZM_BCI_TOOLS/crash-reports";
}

void TestStartupLine::line()
{
    QFETCH(int, lslVersion);
    QFETCH(QString, logFolder);
    QFETCH(QString, crashFolder);
    QFETCH(QString, expected);
    // The rows are written with forward slashes. Slashes occur only in the folders, so converting
    // the whole expected line gives the platform's form.
    QCOMPARE(startupLine(QStringLiteral("KZM_BCI_TOOLS"), QStringLiteral("1.0.16"), lslVersion,
                         logFolder, crashFolder),
             QDir::toNativeSeparators(expected));
}

QTEST_GUILESS_MAIN(TestStartupLine)
#include "tst_startupline.moc"
