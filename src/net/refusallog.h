#pragma once

#include <QHash>
#include <QString>

#include <chrono>

// Decides which refused connections are logged: the first from a peer address, then none
// from that address for a minute, so a peer that retries (or floods) cannot fill the logs.
// A plain value owned by the handshake gate, used in the relay thread; times come from the
// caller.
class RefusalLog
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes quietTime{1};
    // Addresses remembered at once; past it, refusals from addresses not remembered are not
    // logged until the oldest are forgotten, so a flood from many addresses costs bounded
    // memory.
    static constexpr int maxAddresses = 1024;

    // Whether the refusal from address at now is to be logged; then *suppressed is the
    // number of this address's refusals that were not logged since its last logged one.
    bool shouldLog(const QString& address, Clock::time_point now, int* suppressed);
    int addressCount() const { return int(m_entries.size()); }

private:
    struct Entry {
        Clock::time_point logged;
        int suppressed = 0;
    };
    QHash<QString, Entry> m_entries;
};
