#include "base/hubfolders.h"
#include "base/writablefolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// Which executable folders count as installed, and the real folders' owners and write probes,
// as the platforms without Windows see them.
class TestProgramFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void installedOrSelfContained_data();
    void installedOrSelfContained();
    void ownershipOfRealFolders();
    void probeWritesForReal_data();
    void probeWritesForReal();
};

void TestProgramFolders::installedOrSelfContained_data()
{
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<bool>("owned");
    QTest::addColumn<bool>("installed");

    QTest::newRow("the package's folder") << "/usr/bin" << true << true;
    QTest::newRow("the package's folder, another owner") << "/usr/bin" << false << true;
    QTest::newRow("system folder in the root") << "/bin" << true << true;
    QTest::newRow("sbin in usr") << "/usr/sbin" << true << true;
    QTest::newRow("a local installation") << "/usr/local/bin" << true << true;
    QTest::newRow("a package unpacked into a scratch root") << "/tmp/x/root/usr/bin" << true
                                                            << true;
    QTest::newRow("a local installation in a scratch root") << "/srv/root/usr/local/sbin" << true
                                                            << true;
    QTest::newRow("an add-on package in /opt") << "/opt/kzm/bin" << true << true;
    QTest::newRow("a trailing separator changes nothing") << "/usr/bin/" << true << true;
    QTest::newRow("a folder unpacked into /opt") << "/opt/hub" << true << false;
    QTest::newRow("the build tree") << "/home/lab/src/hub/build/bin" << true << false;
    QTest::newRow("a copy of another user") << "/home/lab/hub" << false << true;
    QTest::newRow("a bin folder of a local tree") << "/home/lab/opt/kzm/bin" << true << false;
    QTest::newRow("local outside usr") << "/home/lab/local/bin" << true << false;
    QTest::newRow("usr further up") << "/usr/share/kzm/bin" << true << false;
    QTest::newRow("a folder named like a system one") << "/home/lab/usrbin" << true << false;
    QTest::newRow("unknown executable folder") << QString() << true << true;
}

void TestProgramFolders::installedOrSelfContained()
{
    QFETCH(QString, exeDir);
    QFETCH(bool, owned);
    QFETCH(bool, installed);
    QCOMPARE(isInstalledCopy(exeDir, owned), installed);
}

void TestProgramFolders::ownershipOfRealFolders()
{
    QTemporaryDir mine;
    QVERIFY(mine.isValid());
    QVERIFY(ownedByRunningUser(mine.path()));
    QVERIFY(!ownedByRunningUser(mine.filePath(QStringLiteral("missing"))));
    // A folder of another user: root hands one to "nobody"; anyone else finds root's /proc/1.
    QString other = QStringLiteral("/proc/1");
    if (::geteuid() == 0) {
        other = mine.filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkdir(other));
        QCOMPARE(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
    }
    QVERIFY(!ownedByRunningUser(other));
}

void TestProgramFolders::probeWritesForReal_data()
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

void TestProgramFolders::probeWritesForReal()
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

QTEST_GUILESS_MAIN(TestProgramFolders)
#include "tst_programfolders_unix.moc"
