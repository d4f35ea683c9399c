#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// The crash line in the log file and the crash record beside the crash database: written by the
// crash handler with no allocation and no lock (so every function taking CrashFacts writes into
// a buffer the caller owns and calls nothing that is not async-signal-safe), read back as
// values at the next start.

// What the crash handler knows of one crash, as plain values.
struct CrashFacts {
    long long unixMs = 0;      // wall clock, milliseconds since 1970-01-01 UTC
    int utcOffsetSeconds = 0;  // local time = UTC + this, as it was when the hub started
    int signal = 0;            // the fatal signal (SIGABRT for std::terminate and qFatal)
    unsigned long exception = 0; // Windows: the exception's code, when one and not a signal
                               // ends the process (signal is then 0); else 0
    const char* reason = "";   // what led to it when known, e.g. "std::terminate"; else ""
    long thread = 0;           // the kernel's id of the thread that crashed
    const char* threadName = ""; // that thread's name ("relay", "lsl_thread_A1", ...)
    const char* logFile = "";  // this run's log file
};

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"; "signal" for any other number.
const char* crashSignalName(int signal);

// The name of a Windows exception code ("EXCEPTION_ACCESS_VIOLATION" for 0xC0000005, ...);
// "exception" for a code without one. Defined here rather than taken from the Windows headers,
// so that every platform reads a Windows crash record alike.
const char* crashExceptionName(unsigned long code);

// Local time of `facts` as "yyyy-MM-dd hh:mm:ss.zzz", the log file's own form. Writes 23
// characters and a NUL; out must hold 24.
void formatCrashTime(char* out, const CrashFacts& facts);

// The crash's line in the log file, as the log's other lines are built (formatLogLine), ending
// in "\r\n": e.g. "2026-12-16 10:51:12.345 [Fatal]  <0>: Crash: SIGSEGV (signal 11) in thread
// 4242 (relay); backtrace follows". A reason stands after the signal:
// "SIGABRT (signal 6, std::terminate)". A Windows exception stands in the signal's place:
// "EXCEPTION_ACCESS_VIOLATION (exception 0xC0000005)". Writes at most size bytes, no NUL;
// returns how many.
std::size_t formatCrashLine(char* out, std::size_t size, const CrashFacts& facts);

// The crash record: one "key=value" line each for time, signal, name, reason, thread and log,
// in that order, ending in "\n"; a Windows exception adds "exception=0xC0000005" after the
// signal (which is 0), and its name is the exception's. Writes at most size bytes, no NUL;
// returns how many (a record cut short by size misses its last lines and reads back as
// incomplete).
std::size_t formatCrashRecord(char* out, std::size_t size, const CrashFacts& facts);

// A crash record read back.
struct CrashRecord {
    bool valid = false; // time, signal and log were all there
    QString time;       // "yyyy-MM-dd hh:mm:ss.zzz", local time of the crashed run
    int signal = 0;
    unsigned long exception = 0; // a Windows exception's code; 0 for a signal
    QString signalName;          // the signal's or the exception's name
    QString reason;
    qint64 thread = 0;
    QString threadName;
    QString logFile;
};

// Reads a crash record (formatCrashRecord); unknown keys are skipped, so later versions may add
// lines. Invalid unless time, signal and log are there and the signal is a number.
CrashRecord parseCrashRecord(const QByteArray& text);

// The line the next start writes to its log (and shows in the window) about the crash of an
// earlier run, e.g. "The previous run crashed at 2026-12-16 10:51:12.345: SIGSEGV (signal 11)
// in thread 4242 (relay); its log file: /home/lab/.local/share/KZM_BCI_TOOLS/log/log_....txt".
QString previousCrashText(const CrashRecord& record);
