/*
 * Opens crash report databases in temporary folders and checks what Initialize creates, keeps and
 * refuses. A database it returns leads through GetSettings to the uploads switch, which is stored
 * in crash_settings.ini in the database's folder and so outlives the object. When no folder can be
 * had, the result is empty and nothing is left on disk.
 */
#include "base/crashkit/crashreportdatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestCrashReportDatabase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void createdWithUploadsOff();
    void uploadsSwitchKeptInTheFolder();
    void noDatabaseWithoutAFolder_data();
    void noDatabaseWithoutAFolder();
};

void TestCrashReportDatabase::createdWithUploadsOff()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Neither a nor a/b exists yet, so Initialize has to create the parent as well.
    const QString path = root.filePath(QStringLiteral("a/b"));
    const auto database = crashkit::CrashReportDatabase::Initialize(path);
    QVERIFY(database);
    QCOMPARE(database->path(), path);
    QVERIFY(QDir(path).exists());
    QCOMPARE(database->GetSettings()->filePath(), path + QStringLiteral("/crash_settings.ini"));
    // Starts as the opposite of the expected value, so the check passes only if the call writes
    // it.
    bool uploads = true;
    QVERIFY(database->GetSettings()->GetUploadsEnabled(&uploads));
    QVERIFY(!uploads);
}

void TestCrashReportDatabase::uploadsSwitchKeptInTheFolder()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    {
        // This scope ends the first database before the second opens.
        const auto database = crashkit::CrashReportDatabase::Initialize(root.path());
        QVERIFY(database);
        QVERIFY(database->GetSettings()->SetUploadsEnabled(true));
    }
    // Opening the database again keeps the stored switch instead of resetting it.
    const auto reopened = crashkit::CrashReportDatabase::Initialize(root.path());
    QVERIFY(reopened);
    bool uploads = false;
    QVERIFY(reopened->GetSettings()->GetUploadsEnabled(&uploads));
    QVERIFY(uploads);

    QVERIFY(reopened->GetSettings()->SetUploadsEnabled(false));
    QVERIFY(reopened->GetSettings()->GetUploadsEnabled(&uploads));
    QVERIFY(!uploads);
    QFile file(root.filePath(QStringLiteral("crash_settings.ini")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Read without text mode, so the bytes must match exactly, line ending included.
    QCOMPARE(file.readAll(), QByteArray("uploads_enabled=0\n"));
}

void TestCrashReportDatabase::noDatabaseWithoutAFolder_data()
{
    QTest::addColumn<QString>("relativePath"); // below a temporary folder holding a file "file"
    // Needed because root.filePath of an empty name gives the temporary folder itself, which would
    // open.
    QTest::addColumn<bool>("empty");
    QTest::newRow("empty path") << QString() << true;
    QTest::newRow("below a file") << "file/db" << false;
}

void TestCrashReportDatabase::noDatabaseWithoutAFolder()
{
    QFETCH(QString, relativePath);
    QFETCH(bool, empty);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString previous = QDir::currentPath();
    // If an empty path were taken as the working folder, the files would land here and show up in
    // the listing below.
    QVERIFY(QDir::setCurrent(root.path()));
    const auto database =
        crashkit::CrashReportDatabase::Initialize(empty ? QString() : root.filePath(relativePath));
    // Restored before the checks, since a failing QVERIFY returns at once.
    QDir::setCurrent(previous);
    QVERIFY(!database);
    QCOMPARE(QDir(root.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{"file"});
}

QTEST_MAIN(TestCrashReportDatabase)
#include "tst_crashreportdatabase.moc"
