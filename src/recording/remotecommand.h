#pragma once

#include "recording/bidsname.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// The lines of the remote control that labs script for LabRecorder (a TCP port, one command a
// line), read and applied as pure functions.

struct RemoteLine {
    enum Kind {
        Blank,      // nothing but blanks: not answered
        SelectAll,  // "select all"
        SelectNone, // "select none"
        Update,     // "update"
        Start,      // "start"
        Stop,       // "stop"
        Filename,   // "filename {option:value} ..."
        Status,     // "status": whether it records, where, for how long
        Unknown,
    };
    Kind kind = Unknown;
    // Filename's options as written, names in lower case, in their order.
    QList<QPair<QString, QString>> options;
};

// Reads one line (without its line end). Blanks around it do not count, as LabRecorder trims
// them; words are compared exactly.
RemoteLine readRemoteLine(const QString& line);

// What the next file is named by: the BIDS labels, or a template of the older naming, below a
// root folder. Starts as LabRecorder's defaults.
struct RemoteNaming {
    QString root; // absolute; empty: the recordings folder
    QString fileTemplate; // empty: the BIDS name
    RecordingLabels labels{QStringLiteral("P001"), QStringLiteral("S001"),
                           QStringLiteral("Default"), QStringLiteral("1"), QString()};
};

// Where a remote control may put files: the recordings folder, folders below it, and folders
// below the extra roots given on the command line.
struct RemoteRoots {
    QString recordings;
    QStringList extra;
};

// Applies "filename"'s options to `naming`, all or none: the refusal text (empty when
// applied). Labels must be BIDS-safe (letters and digits; the run a number; the modality lower
// case letters); a root must lie within `roots` (a relative one is taken below the recordings
// folder); a template must name a file below the root.
QString applyFilename(RemoteNaming& naming, const QList<QPair<QString, QString>>& options,
                      const RemoteRoots& roots);

// The file `naming` gives, below its root: the BIDS path, or the template with its
// placeholders (%p participant, %s session, %b task, %n and %r run, %a acquisition,
// %m modality) replaced. Empty, with `refusal` set, when the template names no safe path.
QString remoteFile(const RemoteNaming& naming, QString* refusal);
