#include "base/hubfolders.h"
#include "base/writablefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestHubFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void chooseFolders_data();
    void chooseFolders();
    void insideAnyFolder_data();
    void insideAnyFolder();
    void probeWritesForReal_data();
    void probeWritesForReal();
    void foldersInUseLine();
    void askedLogFolderTakenFromTheCurrentFolder();
};

void TestHubFolders::insideAnyFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<bool>("inside");

    // The empty entry must match nothing: if it matched everything, the rows below that expect
    // false would fail. The last entry ends in a separator, which must not stop a match.
    const QStringList programs{R"(C:\Program Files)", "", R"(C:\Program Files (x86)\)"};
    QTest::newRow("a program's folder") << R"(C:\Program Files\KZM_BCI_TOOLS)" << programs << true;
    QTest::newRow("deeper") << R"(C:\Program Files (x86)\KZM\bin)" << programs << true;
    QTest::newRow("the folder itself") << R"(C:\Program Files)" << programs << true;
    QTest::newRow("letters in another case, the other separator")
        << "c:/PROGRAM FILES/kzm" << programs << true;
    QTest::newRow("a trailing separator") << R"(C:\Program Files\KZM\)" << programs << true;
    // This path begins with the very text "C:\Program Files", so a plain prefix comparison would
    // say true. A match has to end at a separator or at the end of the path.
    QTest::newRow("a name that only starts alike") << R"(C:\Program Files Old\KZM)" << programs
                                                   << false;
    QTest::newRow("an unpacked copy") << R"(C:\Users\lab\Downloads\KZM)" << programs << false;
    QTest::newRow("another drive") << R"(D:\Program Files\KZM)" << programs << false;
    // The ".." has to be resolved before comparing: the path really means C:\Users\KZM, outside
    // both folders.
    QTest::newRow("climbing out") << R"(C:\Program Files\..\Users\KZM)" << programs << false;
    QTest::newRow("no folders known") << R"(C:\Program Files\KZM)" << QStringList{"", ""}
                                      << false;
}

void TestHubFolders::insideAnyFolder()
{
    QFETCH(QString, path);
    QFETCH(QStringList, folders);
    QFETCH(bool, inside);
    QCOMPARE(isInsideAnyFolder(path, folders), inside);
}

void TestHubFolders::chooseFolders_data()
{
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("explicitLogDir");
    QTest::addColumn<QStringList>("writable");
    QTest::addColumn<QString>("logFolder");
    QTest::addColumn<QString>("crashFolder");

    const QString data = QStringLiteral("/home/lab/.local/share/KZM_BCI_TOOLS");
    QTest::newRow("self-contained copy: beside the executable")
        << "/opt/hub" << false << QString() << QStringList{"/opt/hub/log", "/opt/hub"}
        << "/opt/hub/log" << "/opt/hub";
    QTest::newRow("installed copy in a writable folder (root): the data folder")
        << "/usr/bin" << true << QString() << QStringList{"/usr/bin/log", "/usr/bin"}
        << data + "/log" << data + "/crash-reports";
    QTest::newRow("installed read-only: the user's data folder")
        << "/usr/bin" << true << QString() << QStringList{data + "/log", data + "/crash-reports"}
        << data + "/log" << data + "/crash-reports";
    // The probe refuses everything here, the data folder included, and the data folder is still
    // the answer: it is the last resort and needs no yes.
    QTest::newRow("self-contained but read-only: the user's data folder")
        << "/opt/hub" << false << QString() << QStringList() << data + "/log"
        << data + "/crash-reports";
    // The two folders are decided separately. "/opt/hub/log" is in the list and is taken,
    // "/opt/hub" is not, so just the crash database moves to the data folder.
    QTest::newRow("a writable log folder in a read-only executable folder")
        << "/opt/hub" << false << QString() << QStringList{"/opt/hub/log"} << "/opt/hub/log"
        << data + "/crash-reports";
    QTest::newRow("--log-dir wins over a writable executable folder")
        << "/opt/hub" << false << "/var/log/kzm" << QStringList{"/opt/hub/log", "/opt/hub"}
        << "/var/log/kzm" << "/opt/hub";
    // The relative "logs" comes back unchanged although the probe would refuse it. Making it
    // absolute is left to chooseRunFolders, tested at the end.
    QTest::newRow("--log-dir is taken as given")
        << "/usr/bin" << true << "logs" << QStringList() << "logs" << data + "/crash-reports";
    // The root folder would take writes from the superuser; an unknown executable folder must
    // not turn into it.
    QTest::newRow("unknown executable folder")
        << QString() << true << QString() << QStringList{"/log", "", "/"} << data + "/log"
        << data + "/crash-reports";
}

void TestHubFolders::chooseFolders()
{
    QFETCH(QString, exeDir);
    QFETCH(bool, installed);
    QFETCH(QString, explicitLogDir);
    QFETCH(QStringList, writable);
    QFETCH(QString, logFolder);
    QFETCH(QString, crashFolder);

    // Must stay equal to the string in chooseFolders_data, which builds the expected folders from
    // its own copy.
    const QString data = QStringLiteral("/home/lab/.local/share/KZM_BCI_TOOLS");
    // Shared by both calls below, so the check at the end covers the folders tried for the log and
    // for the crash database.
    QStringList probed;
    const auto probe = [&](const QString& folder) {
        probed << folder;
        return writable.contains(folder);
    };
    QCOMPARE(chooseLogFolder(exeDir, installed, data, explicitLogDir, probe), logFolder);
    QCOMPARE(chooseCrashDatabaseFolder(exeDir, installed, data, probe), crashFolder);
    // The probe creates the folder it tries: an installed copy must not even try beside itself.
    if (installed && !exeDir.isEmpty()) {
        // The row with an empty exeDir is kept out by the condition above: every string starts
        // with an empty one, so each probed folder would count as a failure.
        for (const QString& folder : probed)
            QVERIFY2(!folder.startsWith(exeDir), qPrintable(folder));
    }
}

void TestHubFolders::probeWritesForReal_data()
{
    QTest::addColumn<QString>("folder"); // below a fresh temporary folder unless absolute
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("needsNonRoot");

    QTest::newRow("existing folder") << QString() << true << false;
    QTest::newRow("missing folders are created") << "a/b/log" << true << false;
    QTest::newRow("below a regular file") << "file.txt/log" << false << false;
    // A marker rather than an empty string, because an empty value in this column already means
    // the temporary folder itself.
    QTest::newRow("empty path") << "<empty>" << false << false;
    if (QFileInfo(QStringLiteral("/proc/self")).isDir())
        QTest::newRow("in a file system that takes no folders") << "/proc/kzm-probe/log" << false
                                                                << false;
    // Permission bits stop everyone but the superuser; read-only mounts are covered by the
    // end-to-end test of a read-only installation. (A folder's read-only mark on Windows
    // stops no one from creating files in it.)
    if (QDir::separator() == QLatin1Char('/'))
        QTest::newRow("folder without write permission") << "locked" << false << true;
}

void TestHubFolders::probeWritesForReal()
{
    QFETCH(QString, folder);
    QFETCH(bool, writable);
    QFETCH(bool, needsNonRoot);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // Serves two purposes: it is the regular file that blocks "file.txt/log", and its owner tells
    // whether the test runs as the superuser.
    QFile file(base.filePath(QStringLiteral("file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A file of the superuser's own.
    if (needsNonRoot && QFileInfo(file.fileName()).ownerId() == 0)
        QSKIP("the superuser writes through permission bits");
    const QString locked = base.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(locked));
    // Without the write bit the folder can be listed and entered, but nothing can be created in
    // it. It is set up for each row, though just the "locked" row uses it.
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));

    // An absolute path such as /proc/kzm-probe/log stays as it is; other names are placed below
    // the temporary folder.
    QString path = folder;
    if (folder == QLatin1String("<empty>"))
        path.clear();
    else if (!QDir::isAbsolutePath(folder))
        path = folder.isEmpty() ? base.path() : base.filePath(folder);
    // Hidden files are listed so that a leftover probe file with a dot name would show. "." and
    // ".." are left out because a missing folder lists nothing before the call, and once created
    // it would otherwise list those two and differ.
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
    const QStringList before = QDir(path).entryList(everything);

    QCOMPARE(canWriteInto(path), writable);
    if (writable) {
        QVERIFY(QDir(path).exists());
        // The probe file does not stay behind.
        QCOMPARE(QDir(path).entryList(everything), before);
    }
    // Removing entries from a folder needs write permission on it, so the bit is given back before
    // QTemporaryDir clears up.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestHubFolders::foldersInUseLine()
{
    // The whole expected line can go through toNativeSeparators because its fixed words hold no
    // slash.
    QCOMPARE(foldersInUseText(QStringLiteral("/home/lab/.local/share/KZM_BCI_TOOLS/log"),
                              QStringLiteral("/opt/hub")),
             QDir::toNativeSeparators(
                 QStringLiteral("log folder: /home/lab/.local/share/KZM_BCI_TOOLS/log; "
                                "crash database: /opt/hub")));
}

// --log-dir may be relative: it is taken from the current folder at the start, created, and
// holds this run's file named for the process's start.
void TestHubFolders::askedLogFolderTakenFromTheCurrentFolder()
{
    QTemporaryDir current;
    QVERIFY(current.isValid());
    const QString previousCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(current.path()));
    const RunFolders folders = chooseRunFolders(QStringLiteral("logs/run"));
    // Put back before the first comparison: a failing check returns from the function at once and
    // would leave the process in a temporary folder that is then deleted.
    QVERIFY(QDir::setCurrent(previousCurrent));

    const QString folder = QDir::toNativeSeparators(current.filePath(QStringLiteral("logs/run")));
    QCOMPARE(folders.log.folder, folder);
    // The stamp is asked for again after the folders were chosen, so logStartStamp() must give the
    // same value throughout the run and not read the clock afresh.
    QCOMPARE(folders.log.file, folder + QDir::separator() + QStringLiteral("log_")
                                   + logStartStamp() + QStringLiteral(".txt"));
    QVERIFY(QDir(folder).exists());
    // Where the crash database goes depends on where the test runs, so the test asks just for some
    // answer.
    QVERIFY(!folders.crashDatabase.isEmpty());
}

QTEST_GUILESS_MAIN(TestHubFolders)
#include "tst_hubfolders.moc"
