#include "base/appinfo.h"
#include "base/hubfolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// Which executable folders count as installed and where the data folder is, as Windows sees
// them.
class TestProgramFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void installedOrSelfContained_data();
    void installedOrSelfContained();
    void dataFolderIsTheMachinesOwn();
};

void TestProgramFolders::installedOrSelfContained_data()
{
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<bool>("installed");

    // The program folders as this machine names them, read the way the hub reads them.
    const QString programs = qEnvironmentVariable("ProgramFiles");
    const QString programs32 = qEnvironmentVariable("ProgramFiles(x86)");
    const QString system = qEnvironmentVariable("SystemRoot");
    QVERIFY(!programs.isEmpty() && !system.isEmpty());
    QTest::newRow("the installer's folder") << programs + R"(\KZM_BCI_TOOLS)" << true;
    QTest::newRow("the installer's folder, other letters")
        << programs.toLower() + R"(/kzm_bci_tools/bin)" << true;
    if (!programs32.isEmpty())
        QTest::newRow("the 32-bit program folder") << programs32 + R"(\KZM)" << true;
    QTest::newRow("the system's folder") << system + R"(\System32)" << true;
    QTest::newRow("an unpacked copy") << R"(C:\Users\lab\Downloads\KZM_BCI_TOOLS)" << false;
    QTest::newRow("a folder named like the program folder")
        << programs + R"( Old\KZM_BCI_TOOLS)" << false;
    QTest::newRow("unknown executable folder") << QString() << true;
}

void TestProgramFolders::installedOrSelfContained()
{
    QFETCH(QString, exeDir);
    QFETCH(bool, installed);
    // Windows has no owners to compare: whoever unpacked a copy, it counts as the user's.
    QVERIFY(ownedByRunningUser(exeDir));
    QCOMPARE(isInstalledCopy(exeDir, ownedByRunningUser(exeDir)), installed);
}

// The data folder is the machine's own (%LOCALAPPDATA%), never the roaming one.
void TestProgramFolders::dataFolderIsTheMachinesOwn()
{
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    QVERIFY(!local.isEmpty());
    const QString folder = appDataFolder(QString::fromLatin1(AppInfo::productName));
    QCOMPARE(QDir::toNativeSeparators(folder),
             QDir::toNativeSeparators(local) + QStringLiteral("\\")
                 + QCoreApplication::applicationName());
    const QString roaming = qEnvironmentVariable("APPDATA");
    QVERIFY(!roaming.isEmpty());
    QVERIFY(!isInsideAnyFolder(folder, {roaming}));
}

QTEST_GUILESS_MAIN(TestProgramFolders)
#include "tst_programfolders_win.moc"
