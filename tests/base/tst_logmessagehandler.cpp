/*
 * Checks logging from the text of one line up to a file that several threads write at once.
 * formatLogLine and prepareLogFolder are called directly with a fixed time and stamp, so their
 * results can be compared exactly. The other two tests send real qDebug messages through an
 * installed handler. That handler is shared by the whole process, so each of them replaces it
 * again before checking what was caught or written.
 */
#include "base/logmessagehandler.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

class TestLogMessageHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lineFormat_data();
    void lineFormat();
    void folderCreatedOnceAndReused();
    void sourceFilesNamedFromTheSourceTree();
    void wholeLinesFromThreads();
};

void TestLogMessageHandler::lineFormat_data()
{
    // Kept as an int so that a row can hold a value outside QtMsgType, such as the 9 below.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // The written form of the QDateTime in lineFormat, and the two must change together. Its 5
    // milliseconds appear as ".005", padded to three digits.
    const QString time = QStringLiteral("2024-03-05 14:07:09.005");
    QTest::newRow("debug without context")
        << int(QtDebugMsg) << QByteArray() << 0 << QStringLiteral("hello")
        << time + QStringLiteral(" [Debug]  <0>: hello");
    QTest::newRow("warning with context")
        << int(QtWarningMsg) << QByteArray("main.cpp") << 42 << QStringLiteral("x")
        << time + QStringLiteral(" [Warning]  main.cpp<42>: x");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << 0 << QString()
                              << time + QStringLiteral(" [Critical]  <0>: ");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray() << 0 << QStringLiteral("f")
                           << time + QStringLiteral(" [Fatal]  <0>: f");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray() << 0 << QStringLiteral("i")
                          << time + QStringLiteral(" [Info]  <0>: i");
    QTest::newRow("unknown type is trace") << 9 << QByteArray() << 0 << QStringLiteral("t")
                                           << time + QStringLiteral(" [Trace]  <0>: t");
    QTest::newRow("source file relative to the source tree")
        << int(QtDebugMsg) << QByteArray("src/relay/websocketserver.cpp") << 7
        << QStringLiteral("WebSocketThread delete")
        << time
               + QStringLiteral(" [Debug]  src/relay/websocketserver.cpp<7>: WebSocketThread delete");
    // Breaks inside the text pass through untouched, and formatLogLine adds no line ending of its
    // own; that appears only in the file.
    QTest::newRow("line breaks kept")
        << int(QtDebugMsg) << QByteArray() << 0 << QStringLiteral("a\nb\r\nc")
        << time + QStringLiteral(" [Debug]  <0>: a\nb\r\nc");
}

void TestLogMessageHandler::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const QDateTime time(QDate(2024, 3, 5), QTime(14, 7, 9, 5));
    // A null array is turned into a null pointer, which is what Qt passes when a message has no
    // context. constData() alone would give a pointer to an empty string and leave that case
    // untested.
    QCOMPARE(formatLogLine(time, QtMsgType(type), file.isNull() ? nullptr : file.constData(),
                           line, text),
             expected);
}

void TestLogMessageHandler::folderCreatedOnceAndReused()
{
    QTemporaryDir exeDir;
    QVERIFY(exeDir.isValid());
    const QString stamp = QStringLiteral("2024-03-05-14-07-09");

    const LogPaths first = prepareLogFolder(exeDir.path() + QStringLiteral("/a/b/log"), stamp);
    QCOMPARE(first.folder, QDir::toNativeSeparators(exeDir.path() + QStringLiteral("/a/b/log")));
    QCOMPARE(first.file, first.folder + QDir::separator()
                             + QStringLiteral("log_2024-03-05-14-07-09.txt"));
    QVERIFY(QDir(first.folder).exists());

    QFile marker(first.folder + QStringLiteral("/keep.txt"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    // The same folder and stamp must lead to the same file path, with no counter or second time
    // added to the name.
    const LogPaths second = prepareLogFolder(exeDir.path() + QStringLiteral("/a/b/log"), stamp);
    QCOMPARE(second.file, first.file);
    QVERIFY(marker.exists()); // the existing folder is reused, not recreated
}

namespace {
// A message handler is a plain function pointer and cannot capture anything, so the result travels
// through a global.
QByteArray g_contextFile;
void keepContextFile(QtMsgType, const QMessageLogContext& context, const QString&)
{
    g_contextFile = QByteArray(context.file);
}
} // namespace

void TestLogMessageHandler::sourceFilesNamedFromTheSourceTree()
{
    // The build machine's folders stay out of the log: a message names its file as the source
    // tree does.
    const QtMessageHandler previous = qInstallMessageHandler(keepContextFile);
    // The file name in the context is fixed when this source is compiled, so the build settings
    // decide this result. A build that drops message contexts would give a null name and fail
    // here.
    qDebug("where am I");
    // Restored before the comparison, since a failing QCOMPARE returns and would leave
    // keepContextFile installed for the next test.
    qInstallMessageHandler(previous);
    QCOMPARE(g_contextFile, QByteArray("tests/base/tst_logmessagehandler.cpp"));
}

// Messages from several threads land in the opened file as whole lines, in the file's format.
void TestLogMessageHandler::wholeLinesFromThreads()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("log.txt"));
    // Opened before logMessageHandler is installed, so the first message already has a file to go
    // to.
    QVERIFY(openLogFile(path));
    qInstallMessageHandler(logMessageHandler);
    qDebug("first message");
    QVERIFY(QFile::exists(path));

    const int perThread = 200;
    QList<QThread*> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads already run; perThread
        // is a constant and needs no capture.
        threads.append(QThread::create([t]() {
            for (int i = 0; i < perThread; ++i)
                qDebug("thread %d line %d %s", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        }));
        threads.last()->start();
    }
    for (QThread* thread : threads) {
        // Each thread must have ended before the handler is taken out below, or its remaining
        // lines would miss the file and the count would fall short.
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    qInstallMessageHandler(nullptr);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    int threadLines = 0;
    // Splitting at "\n" leaves the "\r" of each line ending in place, so the pattern demands it.
    // The file name may be empty, and one digit is enough for threads 0 to 3.
    const QRegularExpression whole(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Debug\]  \S*<\d+>: thread \d line \d+ x{40}\r$)"));
    for (const QByteArray& line : lines) {
        // Passes over "first message" and the empty piece after the last line break.
        if (!line.contains("thread "))
            continue;
        ++threadLines;
        QVERIFY2(whole.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    }
    // 4 threads with 200 lines each make 800. The pattern finds lines mixed into one another; this
    // count finds lines that were lost.
    QCOMPARE(threadLines, 4 * perThread);
}

QTEST_GUILESS_MAIN(TestLogMessageHandler)
#include "tst_logmessagehandler.moc"
