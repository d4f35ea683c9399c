#pragma once

// The window log holds texts appended one at a time and is cleared when the count of texts
// since its last automatic clear reaches 100. What a batch of texts leaves behind, worked out
// at once so that texts the rule would clear are never drawn.
struct RollingLogUpdate {
    bool clear = false; // the view is cleared (at least once) during the batch
    int firstKept = 0;  // index of the first text of the batch still shown afterwards
    int count = 0;      // the count after the batch
};

// count: texts since the last automatic clear; incoming: texts in the batch (0 or more).
RollingLogUpdate rollLog(int count, int incoming);
