#pragma once

#include <algorithm>
#include <utility>
#include <vector>

// A first-in first-out queue that never holds `bound` records between two appends: the append
// that reaches the bound drops the oldest record. Storage is a ring that grows by doubling up
// to the bound, so a steady stream of appends allocates nothing. Not thread-safe; its owner
// guards it.
template <typename T>
class BoundedFifo
{
public:
    explicit BoundedFifo(int bound) : m_bound(bound < 1 ? 1 : bound) {}

    // Appends the record; returns true when that made the queue reach its bound and its oldest
    // record was dropped.
    bool append(T&& record)
    {
        if (m_count == int(m_ring.size()))
            grow();
        m_ring[std::size_t((m_head + m_count) % int(m_ring.size()))] = std::move(record);
        ++m_count;
        if (m_count < m_bound)
            return false;
        m_ring[std::size_t(m_head)] = T();
        m_head = (m_head + 1) % int(m_ring.size());
        --m_count;
        return true;
    }

    // The i-th oldest record (0 is the oldest); i must be below size().
    const T& at(int i) const { return m_ring[std::size_t((m_head + i) % int(m_ring.size()))]; }

    // The records from the i-th oldest on that lie one after another in storage: the first of
    // them and how many (at least one; i must be below size()). The queue's records are at most
    // two such runs.
    std::pair<const T*, int> span(int i) const
    {
        const int at = (m_head + i) % int(m_ring.size());
        return {m_ring.data() + at, std::min(m_count - i, int(m_ring.size()) - at)};
    }

    // Empties the queue and gives its storage back.
    void clear()
    {
        std::vector<T>().swap(m_ring);
        m_head = 0;
        m_count = 0;
    }

    // Empties the queue and keeps its storage for the next records.
    void dropAll()
    {
        for (int i = 0; i < m_count; ++i)
            m_ring[std::size_t((m_head + i) % int(m_ring.size()))] = T();
        m_head = 0;
        m_count = 0;
    }

    int size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    int bound() const { return m_bound; }

private:
    void grow()
    {
        const int capacity = int(m_ring.size());
        int next = capacity < 16 ? 16 : capacity * 2;
        if (next > m_bound)
            next = m_bound;
        std::vector<T> ring(static_cast<std::size_t>(next));
        for (int i = 0; i < m_count; ++i)
            ring[std::size_t(i)] = std::move(m_ring[std::size_t((m_head + i) % capacity)]);
        m_ring.swap(ring);
        m_head = 0;
    }

    std::vector<T> m_ring;
    int m_bound;
    int m_head = 0;
    int m_count = 0;
};
