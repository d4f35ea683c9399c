#pragma once

#include "base/signalchecksettings.h"
#include "base/writablefolder.h"

#include <QString>
#include <QStringList>

// The hub's own command-line options; Qt's own options (-platform, -style, ...) are left to Qt.
struct HubOptions {
    quint16 port = 0;
    QString logDir;   // empty: the log folder is chosen as usual
    bool headless = false;
    // Largest frame and largest message a client may send; 0: the relay's own default.
    quint64 maxMessageBytes = 0;
    // Open client connections at once; 0: the relay's own default.
    int maxConnections = 0;
    // Stamp samples at the first packet's arrival + index / nominal rate, as earlier versions
    // did, instead of following the device's own clock.
    bool nominalTimestamps = false;
    // Liveness: how often a quiet client is pinged and how long a client that answers nothing
    // is kept, in seconds; 0: the relay's own defaults.
    int pingIntervalSeconds = 0;
    int pingTimeoutSeconds = 0;
    // Who may connect. token: a new random pairing token at each start; tokenFile: the token
    // is read from this file (the two exclude each other). allowedOrigins: browser origins
    // allowed besides the hub's own, normalised. tlsCertificate and tlsKey: serve wss://
    // with these PEM files (both or neither).
    bool token = false;
    QString tokenFile;
    QStringList allowedOrigins;
    QString tlsCertificate;
    QString tlsKey;
    // The status pages' HTTP port; 0: the hub's port + 1 (- 1 for port 65535).
    quint16 statusPort = 0;
    bool noStatus = false; // no HTTP status server at all
    // Recordings of groups' streams: the folder they go into (empty: the user's data folder's
    // "recordings"), whether members may start them, the free disk space below which none
    // starts or goes on (MiB; 0: the recorder's own floor) and the seconds between boundary
    // chunks (0: the recorder's own).
    QString recordDir;
    bool noRecording = false;
    int recordMinFreeMb = 0;
    int recordBoundarySeconds = 0;
    // LSL predicates of other programs' streams every recording takes unless its start names
    // its own.
    QStringList recordStreams;
    // The remote control (LabRecorder's lines): its port (0: none), the address it listens on
    // (empty: loopback) and folders besides the recordings folder its files may go below.
    quint16 rcsPort = 0;
    QString rcsAddress;
    QStringList rcsRoots;
    // Thresholds of the per-channel signal checks.
    SignalCheckSettings signalChecks;
};

// What a command line asks for: run the hub with options, or print text and exit with
// exitCode (0 for --help and --version, 2 for a command line the hub does not accept).
struct CommandLine {
    enum class Action { Run, Exit };
    Action action = Action::Run;
    HubOptions options;
    QString text;       // for stdout when exitCode is 0, for stderr otherwise
    int exitCode = 0;
    QStringList qtArguments; // Qt's own options with their values, in their order
};

// Reads arguments (the program's name first, as in argv). defaults gives the values of options
// that are not on the line; versionText is what --version prints. A --log-dir folder that
// writable refuses is a bad value. Works before any application object exists.
CommandLine parseCommandLine(const QStringList& arguments, const HubOptions& defaults,
                             const QString& versionText,
                             const WritableFolderProbe& writable = canWriteInto);
