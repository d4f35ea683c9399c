/*
 * Keeps one entry per address with the time of its last logged refusal; expired entries are swept
 * out only when a new address finds the table full.
 */
#include "net/refusallog.h"

bool RefusalLog::shouldLog(const QString& address, Clock::time_point now, int* suppressed)
{
    auto entry = m_entries.find(address);
    if (entry != m_entries.end() && now - entry->logged < quietTime) {
        // The logged time stays as it is, so steady retries still get a line once quietTime has
        // passed.
        ++entry->suppressed;
        return false;
    }
    if (entry != m_entries.end()) {
        *suppressed = entry->suppressed;
        *entry = Entry{now, 0};
        return true;
    }
    if (m_entries.size() >= maxAddresses) {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (now - it->logged >= quietTime)
                it = m_entries.erase(it);
            else
                ++it;
        }
        if (m_entries.size() >= maxAddresses)
            return false;
    }
    *suppressed = 0;
    m_entries.insert(address, Entry{now, 0});
    return true;
}
