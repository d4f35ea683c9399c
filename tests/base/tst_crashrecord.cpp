/*
 * Checks how crash facts become text and are read back, without any crash taking place.
 * formatCrashTime, formatCrashLine and formatCrashRecord write into a buffer the caller owns, and
 * the last two return the number of bytes written. parseCrashRecord turns record text into a
 * CrashRecord with a valid flag, previousCrashText makes one sentence of it, and takePreviousCrash
 * does the reading from a folder. The cases share no state; those that format a line or record
 * take their facts from factsFor, so the same time, thread and log path recur in the expected
 * texts.
 */
#include "base/crashevidence.h"
#include "base/crashrecord.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>

class TestCrashRecord : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crashTime_data();
    void crashTime();
    void lineAndRecord_data();
    void lineAndRecord();
    void boundedByTheBuffer();
    void readBack_data();
    void readBack();
    // Has the name of the function it tests and hides it inside the class, so the body must call
    // ::previousCrashText.
    void previousCrashText();
    void previousCrashIsReportedOnce();
};

void TestCrashRecord::crashTime_data()
{
    QTest::addColumn<qint64>("unixMs");
    // Seconds east of UTC, negative to the west, added to the time before the date is worked out.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the epoch") << qint64(0) << 0 << "1970-01-01 00:00:00.000";
    QTest::newRow("UTC") << qint64(1781607072345) << 0 << "2026-06-16 10:51:12.345";
    QTest::newRow("an hour east") << qint64(1781607072345) << 3600 << "2026-06-16 11:51:12.345";
    QTest::newRow("last millisecond before a leap day") << qint64(1709164799999) << 0
                                                        << "2024-02-28 23:59:59.999";
    // One second carries through to the day: 23:59:59.999 on the 28th becomes 00:00:00.999 on the
    // 29th. The milliseconds stay, since the offset counts whole seconds.
    QTest::newRow("into the leap day by the offset") << qint64(1709164799999) << 1
                                                     << "2024-02-29 00:00:00.999";
    // 951782400000 is midnight UTC at the start of 29 February 2000, a leap day although the year
    // ends a century; five hours less is 19:00 on the 28th.
    QTest::newRow("west of UTC, back over midnight") << qint64(951782400000) << -18000
                                                     << "2000-02-28 19:00:00.000";
    QTest::newRow("end of a century") << qint64(4102444799999) << 0 << "2099-12-31 23:59:59.999";
}

void TestCrashRecord::crashTime()
{
    QFETCH(qint64, unixMs);
    QFETCH(int, offset);
    CrashFacts facts;
    facts.unixMs = unixMs;
    facts.utcOffsetSeconds = offset;
    // Room for exactly the 23 characters of a time such as 2026-06-16 10:51:12.345 and the
    // terminator.
    char out[24];
    // Filled with something other than zero, so the terminator checked below can only come from
    // formatCrashTime.
    std::memset(out, 'x', sizeof out);
    formatCrashTime(out, facts);
    QCOMPARE(out[23], '\0');
    QTEST(QString::fromLatin1(out), "expected");
}

void TestCrashRecord::lineAndRecord_data()
{
    QTest::addColumn<int>("signal");
    // Zero in the signal rows, whose records then have no exception= line. Where it is set, signal
    // is 0 and the record holds both.
    QTest::addColumn<quint32>("exception");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("threadName");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("record");

    // The platform's own numbers: SIGABRT is 6 on Linux, 22 on Windows.
    const QByteArray segv = QByteArray::number(SIGSEGV);
    const QByteArray abrt = QByteArray::number(SIGABRT);
    // The log line ends in \r\n, the record's lines in \n alone. An empty reason adds nothing to
    // the log line but keeps its bare reason= in the record.
    QTest::newRow("segmentation fault on the relay thread")
        << int(SIGSEGV) << quint32(0) << QByteArray() << QByteArray("relay")
        << "2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: SIGSEGV (signal " + segv
               + ") in thread 4242 (relay); backtrace follows\r\n"
        << "time=2026-06-16 11:51:12.345\nsignal=" + segv + "\nname=SIGSEGV\nreason=\n"
               "thread=4242 (relay)\nlog=/var/log/kzm/log_2026-06-16-11-50-00.txt\n";
    QTest::newRow("std::terminate")
        << int(SIGABRT) << quint32(0)
        << QByteArray("std::terminate, uncaught exception of type St13runtime_error")
        << QByteArray("KZM_BCI_TOOLS")
        << "2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: SIGABRT (signal " + abrt
               + ", std::terminate, uncaught exception of type St13runtime_error) in thread "
                 "4242 (KZM_BCI_TOOLS); backtrace follows\r\n"
        << "time=2026-06-16 11:51:12.345\nsignal=" + abrt + "\nname=SIGABRT\nreason=std::terminate, "
               "uncaught exception of type St13runtime_error\nthread=4242 (KZM_BCI_TOOLS)\n"
               "log=/var/log/kzm/log_2026-06-16-11-50-00.txt\n";
#ifdef SIGBUS
    // Windows does not define SIGBUS, hence the #ifdef. A thread without a name keeps its empty
    // parentheses, so the layout stays the same.
    QTest::newRow("bus error, unnamed thread")
        << int(SIGBUS) << quint32(0) << QByteArray() << QByteArray()
        << "2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: SIGBUS (signal "
               + QByteArray::number(SIGBUS) + ") in thread 4242 (); backtrace follows\r\n"
        << "time=2026-06-16 11:51:12.345\nsignal=" + QByteArray::number(SIGBUS)
               + "\nname=SIGBUS\nreason=\nthread=4242 ()\n"
                 "log=/var/log/kzm/log_2026-06-16-11-50-00.txt\n";
#endif
    // The texts are wrapped in QByteArray because a bare literal would enter the row as a QString,
    // which does not fit these columns.
    QTest::newRow("a signal without a name of its own")
        << 99 << quint32(0) << QByteArray() << QByteArray("lsl_thread_A1")
        << QByteArray("2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: signal (signal 99) in thread "
                      "4242 (lsl_thread_A1); backtrace follows\r\n")
        << QByteArray("time=2026-06-16 11:51:12.345\nsignal=99\nname=signal\nreason=\n"
                      "thread=4242 (lsl_thread_A1)\nlog=/var/log/kzm/log_2026-06-16-11-50-00.txt\n");
    // A Windows exception stands in the signal's place; any platform reads its record.
    QTest::newRow("access violation on the relay thread")
        << 0 << quint32(0xC0000005) << QByteArray() << QByteArray("relay")
        << QByteArray("2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: EXCEPTION_ACCESS_VIOLATION "
                      "(exception 0xC0000005) in thread 4242 (relay); backtrace follows\r\n")
        << QByteArray("time=2026-06-16 11:51:12.345\nsignal=0\nexception=0xC0000005\n"
                      "name=EXCEPTION_ACCESS_VIOLATION\nreason=\nthread=4242 (relay)\n"
                      "log=/var/log/kzm/log_2026-06-16-11-50-00.txt\n");
    QTest::newRow("stack overflow with a reason")
        << 0 << quint32(0xC00000FD) << QByteArray("Qt fatal message") << QByteArray("main")
        << QByteArray("2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: EXCEPTION_STACK_OVERFLOW "
                      "(exception 0xC00000FD, Qt fatal message) in thread 4242 (main); backtrace "
                      "follows\r\n")
        << QByteArray("time=2026-06-16 11:51:12.345\nsignal=0\nexception=0xC00000FD\n"
                      "name=EXCEPTION_STACK_OVERFLOW\nreason=Qt fatal message\nthread=4242 (main)\n"
                      "log=/var/log/kzm/log_2026-06-16-11-50-00.txt\n");
    // Without a known name the plain word "exception" takes its place, and the number still tells
    // which one it was.
    QTest::newRow("an exception without a name of its own")
        << 0 << quint32(0xE06D7363) << QByteArray() << QByteArray("relay")
        << QByteArray("2026-06-16 11:51:12.345 [Fatal]  <0>: Crash: exception "
                      "(exception 0xE06D7363) in thread 4242 (relay); backtrace follows\r\n")
        << QByteArray("time=2026-06-16 11:51:12.345\nsignal=0\nexception=0xE06D7363\n"
                      "name=exception\nreason=\nthread=4242 (relay)\n"
                      "log=/var/log/kzm/log_2026-06-16-11-50-00.txt\n");
}

namespace {

// The facts point into reason and threadName, which must outlive them.
CrashFacts factsFor(int signal, const QByteArray& reason, const QByteArray& threadName)
{
    // The exception number is left at its default; lineAndRecord sets it afterwards for the
    // Windows rows.
    CrashFacts facts;
    facts.unixMs = 1781607072345;
    facts.utcOffsetSeconds = 3600;
    facts.signal = signal;
    // A null QByteArray still gives a pointer to an empty string, so a row without a reason passes
    // "" and not a null pointer.
    facts.reason = reason.constData();
    facts.thread = 4242;
    facts.threadName = threadName.constData();
    facts.logFile = "/var/log/kzm/log_2026-06-16-11-50-00.txt";
    return facts;
}

} // namespace

void TestCrashRecord::lineAndRecord()
{
    QFETCH(int, signal);
    QFETCH(quint32, exception);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, threadName);
    CrashFacts facts = factsFor(signal, reason, threadName);
    facts.exception = exception;
    char out[1024];
    // The text is taken by the returned length, not up to a terminator. The QByteArray copies it,
    // so the same buffer can serve the record next.
    QTEST(QByteArray(out, int(formatCrashLine(out, sizeof out, facts))), "line");
    const QByteArray record(out, int(formatCrashRecord(out, sizeof out, facts)));
    QTEST(record, "record");

    // Read back, the record gives the facts again.
    const CrashRecord read = parseCrashRecord(record);
    QVERIFY(read.valid);
    QCOMPARE(read.time, QStringLiteral("2026-06-16 11:51:12.345"));
    QCOMPARE(read.signal, signal);
    QCOMPARE(read.exception, (unsigned long)exception);
    // The record has one name= line for both kinds of crash, so signalName holds the exception's
    // name when there is one.
    QCOMPARE(read.signalName, QString::fromLatin1(exception ? crashExceptionName(exception)
                                                            : crashSignalName(signal)));
    QCOMPARE(read.reason, QString::fromLatin1(reason));
    QCOMPARE(read.thread, qint64(4242));
    QCOMPARE(read.threadName, QString::fromLatin1(threadName));
    QCOMPARE(read.logFile, QStringLiteral("/var/log/kzm/log_2026-06-16-11-50-00.txt"));
}

// The handler's buffers are fixed: nothing is written past them, and a record cut short by one
// reads back as incomplete instead of naming a shorter log path.
void TestCrashRecord::boundedByTheBuffer()
{
    // Named variables, not temporaries: the facts keep pointers into both for the whole test.
    const QByteArray noReason;
    const QByteArray relay("relay");
    const CrashFacts facts = factsFor(SIGSEGV, noReason, relay);
    char full[1024];
    // Only the two lengths are wanted here, so the second call may overwrite the first text.
    const std::size_t recordLength = formatCrashRecord(full, sizeof full, facts);
    const std::size_t lineLength = formatCrashLine(full, sizeof full, facts);
    // With signal 11 the line has 108 bytes and the record 125. Size 107 cuts the record inside
    // its log path; 124 takes only the final newline, and even that must make it invalid.
    for (std::size_t size : {std::size_t(0), std::size_t(10), lineLength - 1, recordLength - 1}) {
        // Larger than any size tried, so the byte just past the written text can be read, and a
        // small overrun stays inside the array.
        char out[1024 + 8];
        std::memset(out, '#', sizeof out);
        QCOMPARE(formatCrashLine(out, size, facts), qMin(size, lineLength));
        // Still the fill byte: the formatter wrote neither past the size it was given nor a
        // terminator after the text.
        QCOMPARE(out[qMin(size, lineLength)], '#');
        std::memset(out, '#', sizeof out);
        const std::size_t written = formatCrashRecord(out, size, facts);
        QCOMPARE(written, qMin(size, recordLength));
        QCOMPARE(out[written], '#');
        if (written < recordLength)
            QVERIFY(!parseCrashRecord(QByteArray(out, int(written))).valid);
    }
}

void TestCrashRecord::readBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("logFile");

    const QByteArray whole = "time=2026-06-16 11:51:12.345\nsignal=11\nname=SIGSEGV\nreason=\n"
                             "thread=4242 (relay)\nlog=/tmp/a b/log.txt\n";
    QTest::newRow("whole") << whole << true << "/tmp/a b/log.txt";
    // Unknown lines before and after the known ones do no harm, so a record with added keys stays
    // readable.
    QTest::newRow("unknown keys are skipped")
        << QByteArray("future=1\n") + whole + "more=2\n" << true << "/tmp/a b/log.txt";
    // The key ends at the first =, the rest is value. The row also shows that name, reason and
    // thread may be missing, and that the time is not checked as a date.
    QTest::newRow("a log path with = in it")
        << QByteArray("time=t\nsignal=6\nlog=/tmp/x=y/log.txt\n") << true << "/tmp/x=y/log.txt";
    // Five bytes less leaves "log=/tmp/a b/log" without its newline. The unfinished line is
    // dropped whole, so logFile is empty and not a wrong path.
    QTest::newRow("last line cut short") << whole.left(whole.size() - 5) << false
                                         << QString();
    QTest::newRow("no log") << QByteArray("time=t\nsignal=11\n") << false << QString();
    // An invalid record still carries the fields that were read, so callers must look at valid
    // before using logFile.
    QTest::newRow("no time") << QByteArray("signal=11\nlog=/x\n") << false << "/x";
    QTest::newRow("signal not a number") << QByteArray("time=t\nsignal=SEGV\nlog=/x\n") << false
                                         << "/x";
    QTest::newRow("empty") << QByteArray() << false << QString();
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    QTest::newRow("not a record") << QByteArray("\x7f" "ELF\x02\x01\x01\n") << false << QString();
}

void TestCrashRecord::readBack()
{
    QFETCH(QByteArray, text);
    const CrashRecord record = parseCrashRecord(text);
    QTEST(record.valid, "valid");
    QTEST(record.logFile, "logFile");
}

void TestCrashRecord::previousCrashText()
{
    CrashRecord record = parseCrashRecord(
        "time=2026-06-16 11:51:12.345\nsignal=6\nname=SIGABRT\nreason=Qt fatal message\n"
        "thread=17 (KZM_BCI_TOOLS)\nlog=/home/lab/log/log_2026-06-16-11-50-00.txt\n");
    QCOMPARE(::previousCrashText(record),
             QStringLiteral("The previous run crashed at 2026-06-16 11:51:12.345: SIGABRT (signal "
                            "6, Qt fatal message) in thread 17 (KZM_BCI_TOOLS); its log file: "
                            "/home/lab/log/log_2026-06-16-11-50-00.txt"));
    // Without a reason the comma goes too: "(signal 6, Qt fatal message)" becomes "(signal 6)".
    record.reason.clear();
    QVERIFY(::previousCrashText(record).contains(QStringLiteral(": SIGABRT (signal 6) in thread")));

    // A Windows crash, read on any platform.
    record = parseCrashRecord(
        "time=2026-06-16 11:51:12.345\nsignal=0\nexception=0xC0000005\n"
        "name=EXCEPTION_ACCESS_VIOLATION\nreason=\nthread=17 (relay)\n"
        "log=C:\\Users\\lab\\AppData\\Local\\KZM_BCI_TOOLS\\log\\log_2026-06-16-11-50-00.txt\n");
    // Signal 0 is accepted as a number; the exception then takes its place in the sentence.
    QVERIFY(record.valid);
    QCOMPARE(::previousCrashText(record),
             QStringLiteral("The previous run crashed at 2026-06-16 11:51:12.345: "
                            "EXCEPTION_ACCESS_VIOLATION (exception 0xC0000005) in thread 17 "
                            "(relay); its log file: "
                            "C:\\Users\\lab\\AppData\\Local\\KZM_BCI_TOOLS\\log\\log_2026-06-16-11-50-00.txt"));
}

// A fresh record is reported by one start only; the starts after it still know the last crash.
void TestCrashRecord::previousCrashIsReportedOnce()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // A folder without a record gives an invalid one, as on a first start.
    QCOMPARE(takePreviousCrash(folder.path()).record.valid, false);

    const QByteArray noReason;
    const QByteArray relay("relay");
    const CrashFacts facts = factsFor(SIGSEGV, noReason, relay);
    char out[1024];
    QFile record(folder.filePath(QLatin1String(crashRecordFileName)));
    QVERIFY(record.open(QIODevice::WriteOnly));
    record.write(out, qint64(formatCrashRecord(out, sizeof out, facts)));
    // Closing writes out what QFile has buffered, and Windows would not let an open file be moved
    // or removed.
    record.close();

    const PreviousCrash first = takePreviousCrash(folder.path());
    QVERIFY(first.fresh);
    QVERIFY(first.record.valid);
    QCOMPARE(first.record.threadName, QStringLiteral("relay"));
    // The record is gone under its own name, which is what keeps the next call from finding it
    // fresh.
    QVERIFY(!QFile::exists(folder.filePath(QLatin1String(crashRecordFileName))));

    const PreviousCrash second = takePreviousCrash(folder.path());
    // No longer fresh, yet still valid with the same log path, so taking the record does not lose
    // it.
    QVERIFY(!second.fresh);
    QVERIFY(second.record.valid);
    QCOMPARE(second.record.logFile, first.record.logFile);
}

// Needs no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCrashRecord)
#include "tst_crashrecord.moc"
