#pragma once

#include "recording/remotecommand.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

class Recorder;

// The remote control's commands, without sockets: one naming and one selection for the whole
// hub (as LabRecorder has one), a recording that belongs to no group, and the answers scripts
// written for LabRecorder expect. Lives in the recorder's thread (the relay thread); the
// server hands it one line of a connection at a time and waits for its answer before the next.
//
// Answers: "OK" (two bytes, no line end, exactly what LabRecorder sends) where LabRecorder's
// command did what it says; every other answer is one line ending in "\n": "error: <why>" when
// it did not (a start refused, a stop without a recording, a part of a file name that is not
// safe, a line no command), and status's "recording ..." / "not recording".
class RemoteControl : public QObject
{
    Q_OBJECT
public:
    RemoteControl(Recorder* recorder, const RemoteRoots& roots, QObject* parent = nullptr);

    // One line of connection `connection` (without its line end). Its answer comes through
    // answered(), at once or once the recording has started or stopped; a blank line is not
    // answered (answered with an empty text).
    void handleLine(quint64 connection, const QString& line);
    // The connection closed: an answer still due to it goes nowhere.
    void connectionClosed(quint64 connection);

Q_SIGNALS:
    void answered(quint64 connection, const QByteArray& text);

private:
    void recorderAnswered(quint64 ticket, bool ok, const QString& value);
    static QByteArray ok() { return QByteArrayLiteral("OK"); }
    static QByteArray error(const QString& why);

    Recorder* m_recorder; // not owned; outlives this object
    RemoteRoots m_roots;
    RemoteNaming m_naming;
    bool m_everything = false; // "select all"
    quint64 m_nextTicket = 1;
    QHash<quint64, quint64> m_waiting; // connection by the recorder's ticket
};
