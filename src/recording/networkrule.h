#pragma once

#include <QString>

// Which LSL stream a recording reads from the network, and when one that went away is read again:
// pure rules, without liblsl.

// A stream as the resolver reports it.
struct ResolvedStream {
    QString name;
    QString type;
    QString sourceId;
    QString uid; // one per outlet instance: a restarted program gets a new one
    QString hostname;
    int channelCount = 0;
    int channelFormat = 0;
    double nominalRate = 0.0;
};

// The identity under which a stream continues in a file. A stream with a source id keeps it
// across restarts of its program: the same source id, name, type, channel count, format and
// rate continue the file's stream. Without a source id only the instance itself (its uid) is
// the same stream, as liblsl's own recovery has it.
QString continuationKey(const ResolvedStream& stream);

// What to do with a resolved stream whose key the recording has seen or not.
enum class ResolvedAction {
    Open,   // a new stream: an inlet and a stream of its own in the file
    Reopen, // it came back: an inlet again, continuing the file's stream
    Ignore, // read already, or the instance that was lost (still in the resolver's memory)
};
struct KnownStream {
    bool known = false;   // the key was seen in this recording
    bool reading = false; // its inlet still reads
    QString lostUid;      // the instance whose inlet lost it
};
ResolvedAction resolvedAction(const KnownStream& known, const QString& uid);

// The uid of a stream info's XML (the text of its <uid> element), or an empty text.
QString uidOfInfoXml(const QString& xml);
