#include "relay/liveness.h"

LivenessVerdict judgeLiveness(std::chrono::milliseconds now, std::chrono::milliseconds lastHeard,
                              bool heardSince, const LivenessTimes& times)
{
    if (heardSince)
        return {LivenessAction::None, now};
    if (now - lastHeard >= times.timeout)
        return {LivenessAction::Drop, lastHeard};
    return {LivenessAction::Ping, lastHeard};
}
