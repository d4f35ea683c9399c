/*
 * Turns the facts of a crash into text and, at a later start, that text back into values. For
 * writing, formatCrashLine and formatCrashRecord share the time and thread helpers and fill the
 * caller's buffer by plain arithmetic. For reading, parseCrashRecord fills a CrashRecord with Qt
 * strings, which previousCrashText puts into a sentence. In both directions a nonzero exception
 * code takes the signal's place in the wording. The keys are spelled out in writer and parser
 * alike, so they must change together.
 */
#include "base/crashrecord.h"

#include "base/bufferwriter.h"

#include <QList>

#include <csignal>

namespace {

// Days since 1970-01-01 to year, month and day (proleptic Gregorian); Howard Hinnant's
// civil_from_days.
void civilFromDays(long long days, long long* year, int* month, int* day)
{
    // Counts from 0000-03-01 instead: with years starting in March the leap day comes last. Day 0
    // becomes 719468, which gives era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and shifted
    // 10, hence 1970-01-01.
    days += 719468;
    // Division truncates toward zero, so negative days are lowered first; this keeps dayOfEra
    // within 0 to 146096.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months since March, 0 to 11. January and February come out as 10 and 11 and belong to the
    // next calendar year.
    const long long shifted = (5 * dayOfYear + 2) / 153;
    *day = int(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = int(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

long long floorDiv(long long a, long long b)
{
    // Takes one off the truncated quotient when there is a remainder and the signs differ, so -1
    // over 86400000 gives -1, not 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The name, then in brackets the signal's number or the exception's code and the reason.
void addSignal(BufferWriter& writer, const CrashFacts& facts)
{
    if (facts.exception != 0) {
        writer.add(crashExceptionName(facts.exception));
        writer.add(" (exception ");
        writer.hex32(facts.exception);
    } else {
        writer.add(crashSignalName(facts.signal));
        writer.add(" (signal ");
        writer.number(facts.signal);
    }
    if (facts.reason && *facts.reason) {
        writer.add(", ");
        writer.add(facts.reason);
    }
    writer.add(")");
}

void addThread(BufferWriter& writer, const CrashFacts& facts)
{
    writer.number(facts.thread);
    writer.add(" (");
    writer.add(facts.threadName ? facts.threadName : "");
    writer.add(")");
}

} // namespace

const char* crashSignalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
#ifdef SIGBUS
    case SIGBUS:
        return "SIGBUS";
#endif
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    }
    return "signal";
}

const char* crashExceptionName(unsigned long code)
{
    struct Named {
        unsigned long code;
        const char* name;
    };
    static constexpr Named names[] = {
        {0x80000002UL, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003UL, "EXCEPTION_BREAKPOINT"},
        {0x40000015UL, "STATUS_FATAL_APP_EXIT"},
        {0xC0000005UL, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006UL, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC000001DUL, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025UL, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC000008CUL, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008EUL, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC0000090UL, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000094UL, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095UL, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096UL, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FDUL, "EXCEPTION_STACK_OVERFLOW"},
        {0xC0000374UL, "STATUS_HEAP_CORRUPTION"},
        {0xC0000409UL, "STATUS_STACK_BUFFER_OVERRUN"},
    };
    for (const Named& named : names) {
        if (named.code == code)
            return named.name;
    }
    return "exception";
}

void formatCrashTime(char* out, const CrashFacts& facts)
{
    const long long localMs = facts.unixMs + (long long)facts.utcOffsetSeconds * 1000;
    // Rounding down keeps msOfDay from going negative before 1970: unixMs 0 with an offset of
    // -3600 gives day -1 and 82800000 ms, which is 1969-12-31 23:00:00.000.
    const long long days = floorDiv(localMs, 86400000LL);
    const long long msOfDay = localMs - days * 86400000LL;
    long long year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, &year, &month, &day);
    // One byte less than the caller's 24, leaving room for the NUL stored at the end.
    BufferWriter writer{out, 23};
    writer.number(year, 4);
    writer.add("-");
    writer.number(month, 2);
    writer.add("-");
    writer.number(day, 2);
    writer.add(" ");
    writer.number(msOfDay / 3600000, 2);
    writer.add(":");
    writer.number(msOfDay / 60000 % 60, 2);
    writer.add(":");
    writer.number(msOfDay / 1000 % 60, 2);
    writer.add(".");
    writer.number(msOfDay % 1000, 3);
    out[writer.used] = '\0';
}

std::size_t formatCrashLine(char* out, std::size_t size, const CrashFacts& facts)
{
    char time[24];
    formatCrashTime(time, facts);
    BufferWriter writer{out, size};
    writer.add(time);
    writer.add(" [Fatal]  <0>: Crash: ");
    addSignal(writer, facts);
    writer.add(" in thread ");
    addThread(writer, facts);
    writer.add("; backtrace follows\r\n");
    return writer.used;
}

std::size_t formatCrashRecord(char* out, std::size_t size, const CrashFacts& facts)
{
    char time[24];
    formatCrashTime(time, facts);
    BufferWriter writer{out, size};
    writer.add("time=");
    writer.add(time);
    writer.add("\nsignal=");
    writer.number(facts.signal);
    if (facts.exception != 0) {
        writer.add("\nexception=");
        writer.hex32(facts.exception);
    }
    writer.add("\nname=");
    // The name is stored beside the number because signal numbers differ between platforms:
    // SIGABRT is 6 on Linux but 22 on Windows.
    writer.add(facts.exception != 0 ? crashExceptionName(facts.exception)
                                    : crashSignalName(facts.signal));
    writer.add("\nreason=");
    writer.add(facts.reason ? facts.reason : "");
    writer.add("\nthread=");
    addThread(writer, facts);
    writer.add("\nlog=");
    writer.add(facts.logFile ? facts.logFile : "");
    // This last line break marks the record as whole; without it parseCrashRecord drops the log
    // line and the record stays invalid.
    writer.add("\n");
    return writer.used;
}

CrashRecord parseCrashRecord(const QByteArray& text)
{
    CrashRecord record;
    bool haveTime = false;
    bool haveSignal = false;
    bool haveLog = false;
    // A log path may hold any character but a line break; the record's last line must be
    // whole (it ends in "\n"), so a record cut short does not pass for a shorter path.
    QList<QByteArray> lines = text.split('\n');
    // A whole text leaves an empty last item after the split, which the loop skips for having no
    // key.
    if (!text.endsWith('\n'))
        lines.removeLast();
    for (const QByteArray& line : lines) {
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        // Split at the first equals sign, so a log path containing another one stays intact.
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (key == "time") {
            record.time = value;
            haveTime = !value.isEmpty();
        } else if (key == "signal") {
            record.signal = value.toInt(&haveSignal);
        } else if (key == "exception") {
            bool ok = false;
            // Base 0 accepts the 0x prefix the record is written with.
            const unsigned long code = value.toULong(&ok, 0);
            record.exception = ok ? code : 0;
        } else if (key == "name") {
            record.signalName = value;
        } else if (key == "reason") {
            record.reason = value;
        } else if (key == "thread") {
            const int open = value.indexOf(QLatin1String(" ("));
            // Without a bracket open is -1 and left() returns the whole value. For "4242 (relay)"
            // open is 4, and the name is the 5 characters from position 6.
            record.thread = value.left(open).toLongLong();
            if (open >= 0 && value.endsWith(QLatin1Char(')')))
                record.threadName = value.mid(open + 2, value.size() - open - 3);
        } else if (key == "log") {
            record.logFile = value;
            haveLog = !value.isEmpty();
        }
    }
    record.valid = haveTime && haveSignal && haveLog;
    return record;
}

QString previousCrashText(const CrashRecord& record)
{
    const QString name = record.signalName.isEmpty()
        ? QString::fromLatin1(record.exception != 0 ? "exception" : "signal")
        : record.signalName;
    // Padded to eight digits as in the log line; only the digits are put in upper case, not the
    // 0x.
    QString signal = record.exception != 0
        ? QStringLiteral("%1 (exception 0x%2")
              .arg(name, QString::number(record.exception, 16).toUpper().rightJustified(8, u'0'))
        : QStringLiteral("%1 (signal %2").arg(name).arg(record.signal);
    if (!record.reason.isEmpty())
        signal += QStringLiteral(", ") + record.reason;
    signal += QLatin1Char(')');
    // One arg() call fills every place in a single pass, so a percent sign followed by a digit in
    // the log path is not taken for a placeholder.
    return QStringLiteral("The previous run crashed at %1: %2 in thread %3 (%4); its log file: %5")
        .arg(record.time, signal, QString::number(record.thread), record.threadName,
             record.logFile);
}
