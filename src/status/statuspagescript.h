#pragma once

#include <QByteArray>

// The status page's script, inline in the page (no other file, no other site): it refreshes
// the page's tables and check strips in place from the page's own address, draws the live
// trace of the chosen device from /trace several times a second and each device's last hour
// from /history, and fetches nothing while the page is hidden.
QByteArray statusPageScript();
