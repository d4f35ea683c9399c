/*
 * Carries out the remote commands and matches the recorder's delayed answers to the connections
 * that asked. handleLine answers most commands at once through answered(); a start or stop the
 * recorder takes on is parked in m_waiting under a fresh ticket until recorderAnswered brings that
 * ticket back. The naming and the selection are shared by all connections and are read when a
 * start is handled, so a later filename or select line affects only later starts.
 */
#include "recording/remotecontrol.h"

#include "recording/recorder.h"

#include <QDebug>
#include <QDir>

RemoteControl::RemoteControl(Recorder* recorder, const RemoteRoots& roots, QObject* parent)
    : QObject(parent), m_recorder(recorder), m_roots(roots)
{
    // Gives starts a root even when no filename line has named one.
    m_naming.root = QDir::cleanPath(roots.recordings);
    connect(m_recorder, &Recorder::remoteAnswered, this, &RemoteControl::recorderAnswered);
}

QByteArray RemoteControl::error(const QString& why)
{
    return (QStringLiteral("error: ") + why + QLatin1Char('\n')).toUtf8();
}

void RemoteControl::handleLine(quint64 connection, const QString& line)
{
    const RemoteLine read = readRemoteLine(line);
    switch (read.kind) {
    case RemoteLine::Blank:
        // Even a blank line emits answered(), because the server waits for that before it hands
        // over the next line.
        Q_EMIT answered(connection, QByteArray());
        return;
    case RemoteLine::SelectAll:
        m_everything = true;
        Q_EMIT answered(connection, ok());
        return;
    case RemoteLine::SelectNone:
        m_everything = false;
        Q_EMIT answered(connection, ok());
        return;
    case RemoteLine::Update:
        // The streams are followed all the time: a start takes those there are then, and
        // those that come while it records.
        Q_EMIT answered(connection, ok());
        return;
    case RemoteLine::Filename: {
        // On a refusal m_naming is unchanged, so the next start still uses the earlier naming.
        const QString refusal = applyFilename(m_naming, read.options, m_roots);
        Q_EMIT answered(connection, refusal.isEmpty() ? ok() : error(refusal));
        return;
    }
    case RemoteLine::Start: {
        RemoteStart start;
        start.root = m_naming.root;
        // No refusal text is needed: m_naming holds either the defaults, without a template, or a
        // naming applyFilename has already tried.
        start.file = remoteFile(m_naming, nullptr);
        start.everything = m_everything;
        const quint64 ticket = m_nextTicket++;
        // A reply returned here is a refusal and ends the command. No reply means the outcome
        // comes later by signal. The ticket is entered only after the call returns, so the
        // recorder must not signal that outcome from inside it.
        const std::optional<Recorder::Reply> reply = m_recorder->startRemote(start, ticket);
        if (reply)
            Q_EMIT answered(connection, error(reply->value));
        else
            m_waiting.insert(ticket, connection);
        return;
    }
    case RemoteLine::Stop: {
        const quint64 ticket = m_nextTicket++;
        const std::optional<Recorder::Reply> reply = m_recorder->stopRemote(ticket);
        if (reply)
            Q_EMIT answered(connection, error(reply->value));
        else
            m_waiting.insert(ticket, connection);
        return;
    }
    case RemoteLine::Status:
        Q_EMIT answered(connection, (m_recorder->remoteStatus().value + QLatin1Char('\n')).toUtf8());
        return;
    case RemoteLine::Unknown:
        break;
    }
    // LabRecorder answers "OK" to any line, which hides a misspelt command; here it is named.
    Q_EMIT answered(connection, error(QStringLiteral("unknown command: ") + line.trimmed()));
}

void RemoteControl::connectionClosed(quint64 connection)
{
    // The entry stays under its ticket with connection 0, and recorderAnswered removes it when the
    // outcome arrives. Real connection ids must therefore not be 0.
    for (auto waiting = m_waiting.begin(); waiting != m_waiting.end(); ++waiting) {
        if (waiting.value() == connection)
            waiting.value() = 0;
    }
}

void RemoteControl::recorderAnswered(quint64 ticket, bool ok, const QString& value)
{
    // take() also gives 0 for a ticket that is not in the table, so unknown tickets and closed
    // connections both end here silently.
    const quint64 connection = m_waiting.take(ticket);
    if (connection == 0)
        return;
    // The parameter `ok` hides the static function of the same name, hence `this->`.
    Q_EMIT answered(connection, ok ? this->ok() : error(value));
}
