#pragma once

#include "relay/memberrecord.h"

#include <QList>
#include <QString>

// Chooses the member of the sender's group that a typed message or a command goes to: the
// first entry of members, in joining order, that is in the sender's application, matches the
// target and is not the sender's own socket. With target and target type both given, both
// must match (serial and device type); with either one empty, one match is enough, so an
// empty target also lets through a member with an empty serial. Returns null when no member
// qualifies.
MemberRecord* selectMember(const QList<MemberRecord*>& members, const MemberRecord& sender,
                           const QString& target, const QString& targetType);
