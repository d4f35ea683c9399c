#pragma once

class QObject;

// Test builds only (the executable KZM_BCI_TOOLS_crashprobe, never installed or packaged): when
// the environment variable KZM_CRASH_PROBE is "relay", the hub crashes with SIGSEGV on the
// relay thread (the thread of relayObject) once that thread takes its next queued call, after
// the relay's start; "relay-abort" ends it there with std::terminate instead, "relay-overflow"
// with a stack overflow.
void crashOnRequest(QObject* relayObject);

// Write through a null pointer (SIGSEGV); its own function, so the backtrace names it.
void crashProbeNullWrite();
// An exception nobody catches (std::terminate, SIGABRT).
void crashProbeUncaught() noexcept;
// Recurses until the stack overflows (SIGSEGV on the guard page).
int crashProbeRecurse(int depth);
