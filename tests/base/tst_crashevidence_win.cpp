#include "base/crashevidence.h"
#include "crashlog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <windows.h>

// The crash handler in a child process of its own (kzm_crashchild, beside this runner): each
// case arms the evidence, crashes, and the test reads what the child left and how it ended.
class TestCrashEvidence : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crashLeavesItsEvidence_data();
    void crashLeavesItsEvidence();
    void evidenceGoesBeforeTheFilterThatWasThere();
};

namespace {

struct ChildEnd {
    bool finished = false;
    quint32 exitCode = 0;
    QByteArray stderrText;
};

ChildEnd runChild(const QString& folder, const QString& kind)
{
    const QString child = QCoreApplication::applicationDirPath()
        + QStringLiteral("/kzm_crashchild.exe");
    QProcess process;
    process.start(child, {QDir::toNativeSeparators(folder), kind});
    ChildEnd end;
    end.finished = process.waitForFinished(120000);
    end.exitCode = quint32(process.exitCode());
    end.stderrText = process.readAllStandardError();
    return end;
}

// Wine, which is not Windows, says so through a function of its own.
bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

QByteArray signalNumber(int signal)
{
    return QByteArray::number(signal);
}

} // namespace

void TestCrashEvidence::crashLeavesItsEvidence_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint32>("exitCode"); // 0: any code but the child's own ones
    QTest::addColumn<QByteArray>("signalText");
    QTest::addColumn<QByteArray>("ownFrame"); // a function of the child the backtrace names

    const QByteArray abort = "SIGABRT (signal " + signalNumber(SIGABRT);
    QTest::newRow("write to a page without access")
        << "access-violation" << quint32(0xC0000005)
        << QByteArray("EXCEPTION_ACCESS_VIOLATION (exception 0xC0000005)")
        << QByteArray("(_Z23crashChildNoAccessWritev+");
    QTest::newRow("integer division by zero")
        << "divide-by-zero" << quint32(0xC0000094)
        << QByteArray("EXCEPTION_INT_DIVIDE_BY_ZERO (exception 0xC0000094)")
        << QByteArray("(_Z16crashChildDividei+");
    // Reported with the room the system keeps for the handler; the backtrace is the
    // recursion's frames.
    QTest::newRow("stack overflow")
        << "stack-overflow" << quint32(0xC00000FD)
        << QByteArray("EXCEPTION_STACK_OVERFLOW (exception 0xC00000FD)")
        << QByteArray("(_Z17crashChildRecursei+");
    QTest::newRow("abort") << "abort" << quint32(3) << abort + ")" << QByteArray("(main+");
    QTest::newRow("exception through noexcept")
        << "terminate" << quint32(3)
        << abort + ", std::terminate, uncaught exception of type St13runtime_error)"
        << QByteArray("(main+");
    // Qt ends the process with a fail-fast exception, which no filter sees and whose code
    // Windows and Wine tell differently; the log handler writes the evidence before it.
    QTest::newRow("Qt fatal message")
        << "qt-fatal" << quint32(0)
        << QByteArray("STATUS_FATAL_APP_EXIT (exception 0x40000015, Qt fatal message)")
        << QByteArray("(main+");
}

void TestCrashEvidence::crashLeavesItsEvidence()
{
    QFETCH(QString, kind);
    QFETCH(quint32, exitCode);
    QFETCH(QByteArray, signalText);
    QFETCH(QByteArray, ownFrame);

    // Wine (8.0) sets up the exception of an overflowed stack on what is left of that stack,
    // overflows again inside its own dispatcher and ends the process, before any filter runs.
    if (kind == QLatin1String("stack-overflow") && underWine())
        QSKIP("Wine ends a process whose stack overflowed before its exception filter runs");

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const ChildEnd end = runChild(folder.path(), kind);
    QVERIFY(end.finished);
    if (exitCode != 0)
        QCOMPARE(end.exitCode, exitCode);
    else
        QVERIFY2(end.exitCode != 0 && end.exitCode != 3 && end.exitCode != 4,
                 qPrintable(QString::number(end.exitCode, 16)));

    const QByteArray log = readFileBytes(folder.filePath(QStringLiteral("log.txt")));
    const CrashLog evidence = readCrashLog(log);
    QVERIFY2(!evidence.line.isEmpty(), log.constData());
    QVERIFY2(evidence.line.contains("Crash: " + signalText + " in thread "),
             evidence.line.constData());
    QVERIFY(evidence.line.endsWith(" (main); backtrace follows"));
    QVERIFY2(evidence.ended && !evidence.frames.isEmpty(), log.constData());
    QVERIFY2(evidence.names("kzm_crashchild.exe" + ownFrame), log.constData());
    // The same on stderr.
    QVERIFY2(end.stderrText.contains(evidence.line), end.stderrText.constData());
    if (kind == QLatin1String("qt-fatal")) {
        // The message itself, in the log handler's own file in the same folder.
        const QByteArray messages = readFileBytes(folder.filePath(QStringLiteral("log_fatal.txt")));
        QVERIFY2(messages.contains(" [Fatal]  ") && messages.contains(">: unit fatal"),
                 messages.constData());
    }

    const CrashRecord record = parseCrashRecord(
        readFileBytes(folder.filePath(QLatin1String(crashRecordFileName))));
    QVERIFY(record.valid);
    QCOMPARE(record.logFile, QDir::toNativeSeparators(folder.filePath(QStringLiteral("log.txt"))));
    QCOMPARE(record.threadName, QStringLiteral("main"));
    QVERIFY(evidence.line.startsWith(record.time.toLatin1() + " [Fatal]"));
    // The next start's line names the same crash.
    QVERIFY2(previousCrashText(record).contains(QString::fromLatin1(signalText)),
             qPrintable(previousCrashText(record)));
}

// A filter installed before (an in-process crash kit) still gets the exception, after the log
// has the evidence.
void TestCrashEvidence::evidenceGoesBeforeTheFilterThatWasThere()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const ChildEnd end = runChild(folder.path(), QStringLiteral("earlier-filter"));
    QVERIFY(end.finished);
    QCOMPARE(end.exitCode, quint32(0xC0000005));
    QCOMPARE(readFileBytes(folder.filePath(QStringLiteral("earlier.txt"))),
             QByteArray("ran after the evidence\n"));
}

QTEST_GUILESS_MAIN(TestCrashEvidence)
#include "tst_crashevidence_win.moc"
