#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace crashkit {

// The command line the handler is started with: --database=, --metrics-dir=, --url=, one
// --annotation=key=value per annotation in key order, one --attachment= per file, then the
// extra arguments unchanged.
QStringList handlerArguments(const QString& database, const QString& metricsDir,
                             const QString& url, const QMap<QString, QString>& annotations,
                             const QStringList& arguments, const QStringList& attachments);

// Client side of the out-of-process crash handler. Created on the heap by the crash-reporting
// set-up on the main thread and kept for the life of the process.
class CrashpadClient
{
public:
    // Starts the handler executable as a detached process and returns once it is running,
    // without waiting for it to get ready, so the start is always asynchronous. False, with
    // nothing logged, when the handler is missing, not executable or fails to start.
    // Restarting a handler that died is not supported here and restartable is ignored, which
    // the handler interface allows where a platform cannot do it.
    bool StartHandler(const QString& handler, const QString& database, const QString& metricsDir,
                      const QString& url, const QMap<QString, QString>& annotations,
                      const QStringList& arguments, bool restartable, bool asynchronousStart,
                      const QStringList& attachments);

    // Process id of the started handler; 0 before a successful start.
    qint64 handlerProcessId() const { return m_handlerPid; }

private:
    qint64 m_handlerPid = 0;
};

} // namespace crashkit
