/*
 * Judges one client's silence from the times passed in and keeps no state, so each verdict's
 * lastHeard has to be fed into the next call.
 */
#include "relay/liveness.h"

#include <algorithm>

LivenessVerdict judgeLiveness(std::chrono::milliseconds now, std::chrono::milliseconds lastHeard,
                              bool heardSince, std::chrono::milliseconds sinceLastCheck,
                              const LivenessTimes& times)
{
    if (heardSince)
        return {LivenessAction::None, now};
    const std::chrono::milliseconds deaf =
        std::max(std::chrono::milliseconds(0), sinceLastCheck - times.interval);
    // Checked 12 s after the last check with a 5 s interval, 7 s are forgiven: 22 s of silence
    // count as 15, so a ping and no drop at 20 s. The cap at now keeps the silence from going
    // negative.
    lastHeard = std::min(now, lastHeard + deaf);
    if (now - lastHeard >= times.timeout)
        return {LivenessAction::Drop, lastHeard};
    return {LivenessAction::Ping, lastHeard};
}

bool readWhileQueued(const TcpProgress& before, const TcpProgress& now)
{
    return before.queued > 0 && now.acknowledged > before.acknowledged;
}
