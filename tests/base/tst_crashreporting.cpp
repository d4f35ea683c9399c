#include "base/crashkit/crashreportdatabase.h"
#include "base/crashreporting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Messages emitted while a capture is installed.
QStringList g_captured;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_captured << text;
}

// Runs the start with a capturing message handler, so a test sees anything it logs.
bool startCapturingMessages(const CrashReportingSetup& setup)
{
    g_captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const bool started = startCrashReporting(setup);
    qInstallMessageHandler(previous);
    return started;
}

// A stand-in handler: waits for a "go" file beside itself (at most about ten seconds), then
// writes its arguments, one a line, to args.txt beside itself.
const char standInHandler[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "i=0\n"
    "while [ ! -e \"$dir/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
    "printf '%s\\n' \"$@\" > \"$dir/args.tmp\" && mv \"$dir/args.tmp\" \"$dir/args.txt\"\n";

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
const QFile::Permissions notExecutable = QFile::ReadOwner | QFile::WriteOwner;

bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.setPermissions(permissions);
}

// The handler's file name on this platform ("crashpad_handler", "crashpad_handler.exe").
QString handlerFileName()
{
    return QFileInfo(crashHandlerPath(QStringLiteral("x"))).fileName();
}

// Puts the stand-in handler at path: the script above, or on Windows, which runs no scripts,
// the stand-in program built beside this runner, which does the same.
bool placeStandInHandler(const QString& path)
{
    if (QDir::separator() == QLatin1Char('/'))
        return writeFile(path, standInHandler, executable);
    return QFile::copy(QCoreApplication::applicationDirPath()
                           + QStringLiteral("/kzm_handler_standin.exe"),
                       path);
}

// The set-up for a test database of this product, as the log handler would ask for it.
CrashReportingSetup testSetup(const QString& exeDir, const QString& logFile)
{
    return makeCrashReportingSetup(exeDir, logFile, QStringLiteral("kzm_test"),
                                   QStringLiteral("KZM_BCI_TOOLS"), QStringLiteral("1.0.16"));
}


} // namespace

class TestCrashReporting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void uploadUrl_data();
    void uploadUrl();
    void setupFromTheExecutableFolder_data();
    void setupFromTheExecutableFolder();
    void startsTheHandlerWithoutWaitingForIt();
    void handlerThatCannotStart_data();
    void handlerThatCannotStart();
    void noExecutableFolderStartsNothing();
};

void TestCrashReporting::uploadUrl_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("url");
    QTest::newRow("default settings")
        << "kzm_bci_tools" << "bugsplat.com"
        << "https://kzm_bci_tools.bugsplat.com/post/bp/crash/crashpad.php";
    QTest::newRow("other service")
        << "Lab-2" << "crash.example.org"
        << "https://Lab-2.crash.example.org/post/bp/crash/crashpad.php";
}

void TestCrashReporting::uploadUrl()
{
    QFETCH(QString, database);
    QFETCH(QString, domain);
    QFETCH(QString, url);
    QCOMPARE(crashUploadUrl(database, domain), url);
}

void TestCrashReporting::setupFromTheExecutableFolder_data()
{
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<QString>("handler");
    // Each platform's own form: the handler is looked for where its package puts it.
    if (QDir::separator() == QLatin1Char('/')) {
        QTest::newRow("folder") << "/opt/kzm/bin" << "/opt/kzm/bin/../crashpad/crashpad_handler";
        QTest::newRow("no folder") << "" << "/../crashpad/crashpad_handler";
    } else {
        QTest::newRow("folder") << R"(C:\Program Files\KZM\bin)"
                                << R"(C:\Program Files\KZM\bin\..\crashpad\crashpad_handler.exe)";
        QTest::newRow("no folder") << "" << R"(\..\crashpad\crashpad_handler.exe)";
    }
}

void TestCrashReporting::setupFromTheExecutableFolder()
{
    QFETCH(QString, exeDir);
    QFETCH(QString, handler);

    const QString log = QStringLiteral("/var/log/kzm/log_2024-03-05-14-07-09.txt");
    const CrashReportingSetup setup = testSetup(exeDir, log);
    QCOMPARE(setup.handlerPath, handler);
    QCOMPARE(setup.databasePath, exeDir);
    QCOMPARE(setup.metricsPath, exeDir);
    // The domain, key and contact address are the configured cache settings.
    QCOMPARE(setup.uploadUrl, QStringLiteral("https://kzm_test.") + QStringLiteral(KZM_CRASH_DOMAIN)
                                  + QStringLiteral("/post/bp/crash/crashpad.php"));
    const QList<QPair<QString, QString>> annotations{
        {"database", "kzm_test"},
        {"format", "minidump"},
        {"key", KZM_CRASH_KEY},
        {"list_annotations", "Sample comment"},
        {"product", "KZM_BCI_TOOLS"},
        {"user", KZM_CRASH_USER},
        {"version", "1.0.16"}};
    QCOMPARE(setup.annotations.size(), annotations.size());
    int row = 0;
    for (auto it = setup.annotations.cbegin(); it != setup.annotations.cend(); ++it, ++row) {
        QCOMPARE(it.key(), annotations.at(row).first);
        QCOMPARE(it.value(), annotations.at(row).second);
    }
    QCOMPARE(setup.arguments, QStringList{"--no-rate-limit"});
    QCOMPARE(setup.attachments, QStringList{log});
}

void TestCrashReporting::startsTheHandlerWithoutWaitingForIt()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString exeDir = root.filePath(QStringLiteral("bin"));
    const QString handlerDir = root.filePath(QStringLiteral("crashpad"));
    QVERIFY(QDir().mkpath(handlerDir));
    QVERIFY(placeStandInHandler(handlerDir + QLatin1Char('/') + handlerFileName()));
    const QString log = exeDir + QStringLiteral("/log/log_2024-03-05-14-07-09.txt");

    const CrashReportingSetup setup = testSetup(exeDir, log);
    QVERIFY(startCapturingMessages(setup));
    QCOMPARE(g_captured, QStringList());

    // The handler waits for "go", so its arguments cannot be there yet unless the start
    // waited for the handler to finish.
    const QString argsFile = handlerDir + QStringLiteral("/args.txt");
    QVERIFY(!QFile::exists(argsFile));
    QVERIFY(writeFile(handlerDir + QStringLiteral("/go"), QByteArray(), notExecutable));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argsFile), 15000);

    QFile file(argsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'),
                                                                           Qt::SkipEmptyParts);
    const QStringList expected{
        "--database=" + exeDir,
        "--metrics-dir=" + exeDir,
        "--url=https://kzm_test." KZM_CRASH_DOMAIN "/post/bp/crash/crashpad.php",
        "--annotation=database=kzm_test",
        "--annotation=format=minidump",
        "--annotation=key=" KZM_CRASH_KEY,
        "--annotation=list_annotations=Sample comment",
        "--annotation=product=KZM_BCI_TOOLS",
        "--annotation=user=" KZM_CRASH_USER,
        "--annotation=version=1.0.16",
        "--attachment=" + log,
        "--no-rate-limit"};
    QCOMPARE(arguments, expected);

    // The database was created on the executable folder, its uploads switched on there.
    QVERIFY(QFile::exists(exeDir + QStringLiteral("/crash_settings.ini")));
    const auto database = crashkit::CrashReportDatabase::Initialize(exeDir);
    QVERIFY(database);
    bool uploads = false;
    QVERIFY(database->GetSettings()->GetUploadsEnabled(&uploads));
    QVERIFY(uploads);
}

void TestCrashReporting::handlerThatCannotStart_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no handler file
    QTest::addColumn<bool>("isExecutable");
    QTest::addColumn<bool>("isFolder");
    QTest::newRow("missing") << QByteArray() << false << false;
    if (QDir::separator() == QLatin1Char('/')) {
        QTest::newRow("not executable") << QByteArray(standInHandler) << false << false;
        QTest::newRow("interpreter missing")
            << QByteArray("#!/nonexistent/interpreter\n") << true << false;
    } else {
        // No permission makes a file a program on Windows; its content does. (A script would
        // not run on Windows, but Wine hands it to the system it runs on.)
        QTest::newRow("a file that is no program") << QByteArray("no program\n") << true
                                                   << false;
    }
    QTest::newRow("a folder in its place") << QByteArray() << false << true;
}

void TestCrashReporting::handlerThatCannotStart()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, isExecutable);
    QFETCH(bool, isFolder);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString exeDir = root.filePath(QStringLiteral("bin"));
    const QString handler = root.filePath(QStringLiteral("crashpad/") + handlerFileName());
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("crashpad"))));
    if (isFolder)
        QVERIFY(QDir().mkpath(handler));
    else if (!content.isNull())
        QVERIFY(writeFile(handler, content, isExecutable ? executable : notExecutable));

    const CrashReportingSetup setup = testSetup(exeDir, exeDir + QStringLiteral("/log/log.txt"));
    QVERIFY(!startCapturingMessages(setup));
    QCOMPARE(g_captured, QStringList());
}

void TestCrashReporting::noExecutableFolderStartsNothing()
{
    // Without an executable folder the database has no place: nothing lands in the working
    // folder, and the handler path is rooted at "/", where no handler is installed.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    const CrashReportingSetup setup = testSetup(QString(), QString());
    const bool started = startCapturingMessages(setup);
    QDir::setCurrent(previous);
    QVERIFY(!started);
    QCOMPARE(g_captured, QStringList());
    QCOMPARE(QDir(work.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

QTEST_MAIN(TestCrashReporting)
#include "tst_crashreporting.moc"
