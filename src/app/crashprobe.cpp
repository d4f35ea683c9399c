#include "app/crashprobe.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>

#include <stdexcept>

__attribute__((noinline)) void crashProbeNullWrite()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

namespace {

__attribute__((noinline)) void throwRuntimeError()
{
    throw std::runtime_error("crash probe");
}

} // namespace

// noexcept: the exception ends here, with this frame still on the stack (the event loop would
// otherwise catch it, unwind, and throw it again from its own frame).
__attribute__((noinline)) void crashProbeUncaught() noexcept
{
    throwRuntimeError();
}

namespace {
// Never cleared; read through volatile so the recursion below has a way out the compiler
// cannot see through.
volatile bool g_keepRecursing = true;
} // namespace

// Endless recursion with a frame the compiler cannot fold away: the stack overflows.
__attribute__((noinline)) int crashProbeRecurse(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (!g_keepRecursing)
        return frame[0];
    return crashProbeRecurse(depth + 1) + frame[depth % 512];
}

void crashOnRequest(QObject* relayObject)
{
    const QByteArray kind = qgetenv("KZM_CRASH_PROBE");
    if (kind == "relay")
        QMetaObject::invokeMethod(relayObject, &crashProbeNullWrite, Qt::QueuedConnection);
    else if (kind == "relay-abort")
        QMetaObject::invokeMethod(relayObject, [] { crashProbeUncaught(); }, Qt::QueuedConnection);
    else if (kind == "relay-overflow")
        QMetaObject::invokeMethod(relayObject, [] { crashProbeRecurse(0); }, Qt::QueuedConnection);
}
