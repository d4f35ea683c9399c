/*
 * Checks how a program folder is judged, in two halves. The table feeds made-up paths and a
 * made-up owner flag to isInstalledCopy, so these folders need not exist; the last test asks
 * ownedByRunningUser about real folders. A copy counts as the user's own only when the user owns
 * it and its path is not one of the system's layouts.
 */
#include "base/hubfolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// Which executable folders count as installed, and the real folders' owners, as the platforms
// without Windows see them.
class TestProgramFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void installedOrSelfContained_data();
    void installedOrSelfContained();
    void ownershipOfRealFolders();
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
    // The owner alone decides here: the same kind of path counts as the user's own when owned, but
    // as installed when someone else owns it.
    QTest::newRow("a copy of another user") << "/home/lab/hub" << false << true;
    // The /opt/name/bin layout counts only from the root, so an opt folder further down does not
    // make an installation.
    QTest::newRow("a bin folder of a local tree") << "/home/lab/opt/kzm/bin" << true << false;
    QTest::newRow("local outside usr") << "/home/lab/local/bin" << true << false;
    // A usr folder has to stand directly before bin, or before local/bin; here share/kzm lies
    // between.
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
    // A folder that does not exist has no owner, and the answer is no.
    QVERIFY(!ownedByRunningUser(mine.filePath(QStringLiteral("missing"))));
    // A folder of another user: root hands one to "nobody"; anyone else finds root's /proc/1.
    QString other = QStringLiteral("/proc/1");
    // Root may own /proc/1 itself, so that folder would prove nothing in a run as root.
    if (::geteuid() == 0) {
        other = mine.filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkdir(other));
        // Only root may give a folder away; were the call to fail unnoticed, the folder would
        // still be root's and the check below would mislead.
        QCOMPARE(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
    }
    QVERIFY(!ownedByRunningUser(other));
}

QTEST_GUILESS_MAIN(TestProgramFolders)
#include "tst_programfolders_unix.moc"
