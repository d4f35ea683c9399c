/*
 * Asks the Linux kernel how much of a connection's data the peer has acknowledged, how much is
 * still queued to send and how much waits unread; other platforms report nothing or 0.
 */
#include "net/tcpprogress.h"

#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

std::optional<TcpProgress> readTcpProgress(qintptr descriptor)
{
#if defined(Q_OS_LINUX)
    if (descriptor < 0)
        return std::nullopt;
    const int fd = int(descriptor);
    tcp_info info{};
    socklen_t length = sizeof(info);
    int queued = 0;
    // An older kernel may fill in a shorter tcp_info; without the length check its missing
    // tcpi_bytes_acked would read as zero bytes acknowledged.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        || ioctl(fd, SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return TcpProgress{info.tcpi_bytes_acked, quint64(qMax(queued, 0))};
#else
    Q_UNUSED(descriptor)
    return std::nullopt;
#endif
}

qint64 unreadBytes(qintptr descriptor)
{
#if defined(Q_OS_LINUX)
    int unread = 0;
    // A failed query also gives 0, so callers cannot tell it from an empty receive queue.
    if (descriptor < 0 || ioctl(int(descriptor), SIOCINQ, &unread) != 0)
        return 0;
    return unread;
#else
    Q_UNUSED(descriptor)
    return 0;
#endif
}
