#pragma once

#include "relay/clientid.h"
#include "relay/memberrecord.h"

#include <QString>
#include <QVector>

// The member of a group that a newcomer takes over when it registers or joins: the one on
// another connection with the same device type and serial (exact, case-sensitive), that is
// the same device come back on a new connection while its old one has not yet been noticed
// gone. The protocol names a device only by its type and serial (commands are addressed by
// them), so two members with the same pair could not be told apart by anyone in the group.
// An empty serial names no device and takes nothing over. Null when nothing is taken over.
MemberRecord* takenOverMember(const QVector<MemberRecord*>& members, ClientId newcomer,
                              const QString& deviceType, const QString& serial);
