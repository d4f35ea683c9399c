#pragma once

#include <QtGlobal>

#include <atomic>

// The bound on open connections that the WebSocket transport and the status server share, so
// that neither can be used to get past it; counts the connections refused at the bound. Built
// by main and handed to both; any thread (lock-free atomics).
class ConnectionBudget
{
public:
    explicit ConnectionBudget(int maxConnections) : m_max(maxConnections) {}

    // Takes one connection's place; false (and one more refusal counted) when all are taken.
    bool tryAcquire()
    {
        int open = m_open.load(std::memory_order_relaxed);
        while (open < m_max) {
            if (m_open.compare_exchange_weak(open, open + 1, std::memory_order_acq_rel))
                return true;
        }
        m_refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Gives back a place taken by tryAcquire.
    void release() { m_open.fetch_sub(1, std::memory_order_acq_rel); }

    int maxConnections() const { return m_max; }
    int openConnections() const { return m_open.load(std::memory_order_relaxed); }
    quint64 refusedConnections() const { return m_refused.load(std::memory_order_relaxed); }

private:
    const int m_max;
    std::atomic<int> m_open{0};
    std::atomic<quint64> m_refused{0};
};
