#pragma once

#include "base/crashrecord.h"

#include <QString>

// What a crash leaves behind. On Windows an exception nobody handles (access violation, stack
// overflow, illegal instruction, ...) and SIGABRT (abort(), which std::terminate and Qt's fatal
// messages end in) leave the same evidence, the exception's code in the signal's place, with a
// backtrace of module and offset per frame (and the nearest exported function); the process
// then ends with the exception's code (exit code 3 for abort(), as the C runtime's), without
// the system's error-reporting dialog.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, which
// std::terminate and Qt's fatal messages end in) write one line naming the signal, the time
// and the thread into this run's log file, then the backtrace, and the same line and backtrace
// to stderr (the service's journal); a crash record goes into the data folder. Then the
// handler that was installed before (an in-process crash kit, if any) gets the signal, and the
// signal's default action ends the process, so its exit status is the signal's.
//
// The handler allocates nothing and takes no lock: the log file is opened when the evidence is
// armed and stays open, the record's path is copied into a fixed buffer, the backtrace's
// unwinder is loaded beforehand, and a stack of its own (sigaltstack) lets it run on a thread
// whose stack overflowed. Process-wide; armed once on the main thread before other threads.

// Name of the crash record in the data folder: written by a crash, renamed to
// lastCrashFileName by the next start once it has reported it.
inline constexpr const char* crashRecordFileName = "crash-record.txt";
inline constexpr const char* lastCrashFileName = "last-crash.txt";

// Opens logFile for appending and installs the handlers, chaining to the ones found; the record
// goes into recordFolder. False (nothing installed) when the log file cannot be opened or the
// platform has no such signals. Later calls do nothing and return the first call's result.
bool armCrashEvidence(const QString& logFile, const QString& recordFolder);

// Names what is about to end the process in the crash line, e.g. "Qt fatal message". text must
// stay valid for the life of the process (a literal). Any thread.
void setCrashReason(const char* text);

// Called by the log handler once it has written a fatal message, which ends the process next.
// Elsewhere that end is abort(), whose handler writes the evidence; on Windows Qt ends the
// process with a fail-fast exception that no handler sees, so the evidence is written here
// ("STATUS_FATAL_APP_EXIT (exception 0x40000015, Qt fatal message)").
void reportFatalMessage();

// For each platform's handler (crashevidence_unix.cpp, crashevidence_win.cpp): the reason last
// named ("" when none), read without a lock; and, once while arming, a std::terminate handler
// that names the uncaught exception's type as the reason and then ends as before.
const char* crashReason();
void nameUncaughtExceptions();

// A stack for the crash handler on the calling thread, for as long as this object lives; a
// thread whose stack overflows can then still report (on Windows: the room the system keeps
// for the handler, and the thread's name, which the handler reads from the hub instead of the
// system there). The main thread gets one when the evidence is armed; worker threads create
// one at their start. Lives on its thread's stack.
class CrashSignalStack
{
public:
    CrashSignalStack();
    ~CrashSignalStack();
    CrashSignalStack(const CrashSignalStack&) = delete;
    CrashSignalStack& operator=(const CrashSignalStack&) = delete;

private:
    void* m_stack = nullptr;
};

// The crash of an earlier run, as this start found it in the data folder.
struct PreviousCrash {
    CrashRecord record;  // invalid when no run ever left a record there
    bool fresh = false;  // the run right before this one crashed (not reported before)
};

// Reads the record a crash left in folder. A fresh one is renamed to lastCrashFileName, so it
// is reported once; an older reported one is still read back for whoever asks for the last
// crash. Called once at start, before any other thread.
PreviousCrash takePreviousCrash(const QString& folder);

// What takePreviousCrash found at this start (set by rememberPreviousCrash); for the log, the
// window and the status pages.
const PreviousCrash& previousCrash();
void rememberPreviousCrash(const PreviousCrash& crash);
