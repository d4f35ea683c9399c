/*
 * Builds the command line for a crash handler program and starts it as a process that can outlive
 * this one. StartHandler checks the executable, hands its inputs to handlerArguments and keeps the
 * process id once the start succeeds. Nothing here waits for the handler or talks to it
 * afterwards.
 */
#include "base/crashkit/crashpadclient.h"

#include <QFileInfo>
#include <QProcess>

namespace crashkit {

QStringList handlerArguments(const QString& database, const QString& metricsDir,
                             const QString& url, const QMap<QString, QString>& annotations,
                             const QStringList& arguments, const QStringList& attachments)
{
    QStringList result{QStringLiteral("--database=") + database,
                       QStringLiteral("--metrics-dir=") + metricsDir,
                       QStringLiteral("--url=") + url};
    for (auto it = annotations.cbegin(); it != annotations.cend(); ++it)
        result << QStringLiteral("--annotation=") + it.key() + QLatin1Char('=') + it.value();
    for (const QString& attachment : attachments)
        result << QStringLiteral("--attachment=") + attachment;
    return result + arguments;
}

bool CrashpadClient::StartHandler(const QString& handler, const QString& database,
                                  const QString& metricsDir, const QString& url,
                                  const QMap<QString, QString>& annotations,
                                  const QStringList& arguments, bool restartable,
                                  bool asynchronousStart, const QStringList& attachments)
{
    Q_UNUSED(restartable)
    Q_UNUSED(asynchronousStart)
    const QFileInfo info(handler);
    // A folder can carry the execute permission too, so being a regular file is tested separately.
    if (!info.isFile() || !info.isExecutable())
        return false;
    QProcess process;
    process.setProgram(handler);
    process.setArguments(
        handlerArguments(database, metricsDir, url, annotations, arguments, attachments));
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return false;
    // Stored only after success: a failed start leaves the former id in place, and a second
    // successful one replaces it.
    m_handlerPid = pid;
    return true;
}

} // namespace crashkit
