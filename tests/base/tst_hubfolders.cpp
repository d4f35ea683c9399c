#include "base/hubfolders.h"
#include "base/writablefolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class TestHubFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void chooseFolders_data();
    void chooseFolders();
    void probeWritesForReal_data();
    void probeWritesForReal();
    void foldersInUseLine();
};

void TestHubFolders::chooseFolders_data()
{
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<QString>("explicitLogDir");
    QTest::addColumn<QStringList>("writable");
    QTest::addColumn<QString>("logFolder");
    QTest::addColumn<QString>("crashFolder");

    const QString data = QStringLiteral("/home/lab/.local/share/KZM_BCI_TOOLS");
    QTest::newRow("unpacked copy: beside the executable")
        << "/opt/hub" << QString() << QStringList{"/opt/hub/log", "/opt/hub"} << "/opt/hub/log"
        << "/opt/hub";
    QTest::newRow("installed read-only: the user's data folder")
        << "/usr/bin" << QString() << QStringList{data + "/log", data + "/crash-reports"}
        << data + "/log" << data + "/crash-reports";
    QTest::newRow("nothing writable: still the user's data folder")
        << "/usr/bin" << QString() << QStringList() << data + "/log" << data + "/crash-reports";
    QTest::newRow("a writable log folder in a read-only executable folder")
        << "/opt/hub" << QString() << QStringList{"/opt/hub/log"} << "/opt/hub/log"
        << data + "/crash-reports";
    QTest::newRow("--log-dir wins over a writable executable folder")
        << "/opt/hub" << "/var/log/kzm" << QStringList{"/opt/hub/log", "/opt/hub"}
        << "/var/log/kzm" << "/opt/hub";
    QTest::newRow("--log-dir is taken as given")
        << "/usr/bin" << "logs" << QStringList() << "logs" << data + "/crash-reports";
    // The root folder would take writes from the superuser; an unknown executable folder must
    // not turn into it.
    QTest::newRow("unknown executable folder")
        << QString() << QString() << QStringList{"/log", "", "/"} << data + "/log"
        << data + "/crash-reports";
}

void TestHubFolders::chooseFolders()
{
    QFETCH(QString, exeDir);
    QFETCH(QString, explicitLogDir);
    QFETCH(QStringList, writable);
    QFETCH(QString, logFolder);
    QFETCH(QString, crashFolder);

    const QString data = QStringLiteral("/home/lab/.local/share/KZM_BCI_TOOLS");
    const auto probe = [&writable](const QString& folder) { return writable.contains(folder); };
    QCOMPARE(chooseLogFolder(exeDir, data, explicitLogDir, probe), logFolder);
    QCOMPARE(chooseCrashDatabaseFolder(exeDir, data, probe), crashFolder);
}

void TestHubFolders::probeWritesForReal_data()
{
    QTest::addColumn<QString>("folder"); // below a fresh temporary folder unless absolute
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("needsNonRoot");

    QTest::newRow("existing folder") << QString() << true << false;
    QTest::newRow("missing folders are created") << "a/b/log" << true << false;
    QTest::newRow("below a regular file") << "file.txt/log" << false << false;
    QTest::newRow("in a file system that takes no folders") << "/proc/kzm-probe/log" << false
                                                            << false;
    QTest::newRow("empty path") << "<empty>" << false << false;
    // Permission bits stop everyone but the superuser; read-only mounts are covered by the
    // end-to-end test of a read-only installation.
    QTest::newRow("folder without write permission") << "locked" << false << true;
}

void TestHubFolders::probeWritesForReal()
{
    QFETCH(QString, folder);
    QFETCH(bool, writable);
    QFETCH(bool, needsNonRoot);
    if (needsNonRoot && ::geteuid() == 0)
        QSKIP("the superuser writes through permission bits");

    QTemporaryDir base;
    QVERIFY(base.isValid());
    QFile file(base.filePath(QStringLiteral("file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString locked = base.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(locked));
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));

    QString path = folder;
    if (folder == QLatin1String("<empty>"))
        path.clear();
    else if (!QDir::isAbsolutePath(folder))
        path = folder.isEmpty() ? base.path() : base.filePath(folder);
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
    const QStringList before = QDir(path).entryList(everything);

    QCOMPARE(canWriteInto(path), writable);
    if (writable) {
        QVERIFY(QDir(path).exists());
        // The probe file does not stay behind.
        QCOMPARE(QDir(path).entryList(everything), before);
    }
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestHubFolders::foldersInUseLine()
{
    QCOMPARE(foldersInUseText(QStringLiteral("/home/lab/.local/share/KZM_BCI_TOOLS/log"),
                              QStringLiteral("/opt/hub")),
             QDir::toNativeSeparators(
                 QStringLiteral("log folder: /home/lab/.local/share/KZM_BCI_TOOLS/log; "
                                "crash database: /opt/hub")));
}

QTEST_GUILESS_MAIN(TestHubFolders)
#include "tst_hubfolders.moc"
