// The member selection rule shared by typed messages and the command relay.
#include "relay/memberselection.h"

MemberRecord* selectMember(const QVector<MemberRecord*>& members, const MemberRecord& sender,
                           const QString& target, const QString& targetType)
{
    const bool both = !target.isEmpty() && !targetType.isEmpty();
    for (MemberRecord* member : members) {
        if (member->appId != sender.appId)
            continue;
        const bool serialMatches = member->serial == target;
        const bool typeMatches = member->deviceType == targetType;
        // An empty target or type is still compared: with target "A1" and no type, a member with
        // serial A1 qualifies, and so does one whose device type is empty.
        const bool qualifies = both ? serialMatches && typeMatches : serialMatches || typeMatches;
        // The sender's own match is passed over and the search goes on.
        if (qualifies && member->client != sender.client)
            return member;
    }
    return nullptr;
}
