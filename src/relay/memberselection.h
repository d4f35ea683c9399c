#pragma once

#include "relay/memberrecord.h"

#include <QString>
#include <QVector>

// Chooses the member of the sender's group that a typed message or a command goes to: the
// first entry of the group's members, in joining order, that matches the target and is not
// the sender's own client. With target and target type both given, both must match (serial
// and device type); with either one empty, one match is enough, so an empty target also lets
// through a member with an empty serial. Entries of another application are skipped. Returns
// null when no member qualifies.
MemberRecord* selectMember(const QVector<MemberRecord*>& members, const MemberRecord& sender,
                           const QString& target, const QString& targetType);
