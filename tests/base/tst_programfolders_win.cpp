#include "base/appinfo.h"
#include "base/hubfolders.h"
#include "base/writablefolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Which executable folders count as installed, where the data folder is, and the write probe,
// as Windows sees them.
class TestProgramFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void installedOrSelfContained_data();
    void installedOrSelfContained();
    void dataFolderIsTheMachinesOwn();
    void probeWritesForReal_data();
    void probeWritesForReal();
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

void TestProgramFolders::probeWritesForReal_data()
{
    QTest::addColumn<QString>("folder"); // below a fresh temporary folder
    QTest::addColumn<bool>("writable");

    QTest::newRow("existing folder") << QString() << true;
    QTest::newRow("missing folders are created") << R"(a\b\log)" << true;
    QTest::newRow("below a regular file") << R"(file.txt\log)" << false;
    QTest::newRow("empty path") << "<empty>" << false;
}

void TestProgramFolders::probeWritesForReal()
{
    QFETCH(QString, folder);
    QFETCH(bool, writable);

    QTemporaryDir base;
    QVERIFY(base.isValid());
    QFile file(base.filePath(QStringLiteral("file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QString path;
    if (folder != QLatin1String("<empty>"))
        path = QDir::toNativeSeparators(base.path()) + (folder.isEmpty() ? QString()
                                                          : QStringLiteral("\\") + folder);
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
    const QStringList before = QDir(path).entryList(everything);

    QCOMPARE(canWriteInto(path), writable);
    if (writable) {
        QVERIFY(QDir(path).exists());
        QCOMPARE(QDir(path).entryList(everything), before);
    }
}

QTEST_GUILESS_MAIN(TestProgramFolders)
#include "tst_programfolders_win.moc"
