/*
 * Scans the group in list order and returns the first match, passing over the newcomer's own
 * connection so it cannot match itself.
 */
#include "relay/takeover.h"

MemberRecord* takenOverMember(const QVector<MemberRecord*>& members, ClientId newcomer,
                              const QString& deviceType, const QString& serial)
{
    if (serial.isEmpty())
        return nullptr;
    for (MemberRecord* member : members) {
        if (member->client != newcomer && member->deviceType == deviceType
            && member->serial == serial)
            return member;
    }
    return nullptr;
}
