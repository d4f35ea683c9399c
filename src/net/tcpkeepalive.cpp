/*
 * Switches keepalive on through Qt, then sets its timing on the native descriptor, since Qt's
 * option only turns it on or off. The timing calls differ by platform but draw on the same
 * constants.
 */
#include "net/tcpkeepalive.h"

#include <QAbstractSocket>
#include <QVariant>

#include <chrono>

#if defined(Q_OS_WIN)
#include <winsock2.h>
#include <mstcpip.h>
#elif defined(Q_OS_UNIX)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

constexpr std::chrono::seconds keepAliveIdle{30};
constexpr std::chrono::seconds keepAliveInterval{10};
constexpr int keepAliveProbes = 3;
// 30 s + 3 * 10 s = 60 s, held in milliseconds because TCP_USER_TIMEOUT takes them: count() gives
// 60000.
constexpr std::chrono::milliseconds unacknowledgedBound =
    keepAliveIdle + keepAliveInterval * keepAliveProbes;

} // namespace

void enableTcpKeepAlive(QAbstractSocket* socket)
{
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const qintptr descriptor = socket->socketDescriptor();
    // A socket without a descriptor has nothing to set the timing on, so call this once it is
    // connected.
    if (descriptor < 0)
        return;
#if defined(Q_OS_WIN)
    tcp_keepalive values{};
    values.onoff = 1;
    // Windows takes milliseconds, so 30 s becomes 30000; the Unix idle and interval options below
    // take whole seconds.
    values.keepalivetime = ULONG(std::chrono::milliseconds(keepAliveIdle).count());
    values.keepaliveinterval = ULONG(std::chrono::milliseconds(keepAliveInterval).count());
    DWORD returned = 0;
    WSAIoctl(SOCKET(descriptor), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
             &returned, nullptr, nullptr);
#elif defined(Q_OS_UNIX)
    const int fd = int(descriptor);
    auto set = [fd](int level, int option, int value) {
        setsockopt(fd, level, option, &value, sizeof(value));
    };
#if defined(TCP_KEEPIDLE)
    set(IPPROTO_TCP, TCP_KEEPIDLE, int(keepAliveIdle.count()));
#elif defined(TCP_KEEPALIVE)
    set(IPPROTO_TCP, TCP_KEEPALIVE, int(keepAliveIdle.count()));
#endif
#if defined(TCP_KEEPINTVL)
    set(IPPROTO_TCP, TCP_KEEPINTVL, int(keepAliveInterval.count()));
#endif
#if defined(TCP_KEEPCNT)
    set(IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
#endif
#if defined(TCP_USER_TIMEOUT)
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, int(unacknowledgedBound.count()));
#endif
#endif
}
