#include "lsl/outletnames.h"

#include <QHash>
#include <QSet>

#include <condition_variable>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    QSet<QString> held;
    QHash<QString, int> waiting; // names of the claims blocked in claim()
};

// Never destroyed: push threads may still give names back while the process's statics go.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

bool OutletNames::claim(const QStringList& names, const std::function<bool()>& stopped)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto free = [&r, &names] {
        for (const QString& name : names) {
            if (r.held.contains(name))
                return false;
        }
        return true;
    };
    if (!free() && !stopped()) {
        for (const QString& name : names)
            ++r.waiting[name];
        r.changed.wait(lock, [&] { return free() || stopped(); });
        for (const QString& name : names) {
            if (--r.waiting[name] == 0)
                r.waiting.remove(name);
        }
    }
    if (!free())
        return false;
    for (const QString& name : names)
        r.held.insert(name);
    return true;
}

void OutletNames::release(const QStringList& names)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const QString& name : names)
            r.held.remove(name);
    }
    r.changed.notify_all();
}

void OutletNames::wake()
{
    Registry& r = registry();
    // Taken so that a claim between its test of `stopped` and its wait cannot miss this.
    { std::lock_guard<std::mutex> lock(r.mutex); }
    r.changed.notify_all();
}

bool OutletNames::held(const QString& name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.held.contains(name);
}

int OutletNames::waiting(const QString& name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.waiting.value(name);
}
