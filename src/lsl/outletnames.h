#pragma once

#include <QStringList>

#include <functional>

// The LSL stream names held by the open outlets of this process. A push-thread run claims its
// names before it opens its outlets and gives them back once they are closed; a run whose
// names are still held (by the run of an earlier connection of the same device, still closing
// its outlets on its own push thread) waits for them in its own push thread. So there is never
// more than one outlet of one name, and no other thread waits. Any thread.
namespace OutletNames {

// Blocks until no name of `names` is held, then holds them all and returns true. Returns false,
// holding nothing, once `stopped` is true; it is asked on every release and every wake().
bool claim(const QStringList& names, const std::function<bool()>& stopped);
// Gives the names back and wakes the runs waiting for them.
void release(const QStringList& names);
// Makes every waiting claim ask its `stopped` again (after a stop request).
void wake();
// Whether a name is held now (for tests).
bool held(const QString& name);
// How many claims that ask for `name` wait now (for tests: a run is held back, not slow).
int waiting(const QString& name);

} // namespace OutletNames
