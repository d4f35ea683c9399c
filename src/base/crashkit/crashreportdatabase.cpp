#include "base/crashkit/crashreportdatabase.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace crashkit {

namespace {

const QByteArray uploadsKey = QByteArrayLiteral("uploads_enabled=");

} // namespace

bool Settings::SetUploadsEnabled(bool enabled)
{
    // Written whole and renamed into place, so the handler never reads half a file.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(uploadsKey + (enabled ? "1" : "0") + '\n');
    return file.commit();
}

bool Settings::GetUploadsEnabled(bool* enabled) const
{
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith(uploadsKey)) {
            *enabled = line.mid(uploadsKey.size()) == "1";
            return true;
        }
    }
    return false;
}

CrashReportDatabase::CrashReportDatabase(const QString& path)
    : m_path(path),
      m_settings(path + QLatin1Char('/') + QLatin1String(settingsFileName))
{
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const QString& path)
{
    // An empty path would put the database into whatever the working folder happens to be.
    if (path.isEmpty() || !QDir().mkpath(path))
        return nullptr;
    std::unique_ptr<CrashReportDatabase> database(new CrashReportDatabase(path));
    bool enabled = false;
    if (!database->m_settings.GetUploadsEnabled(&enabled)
        && !database->m_settings.SetUploadsEnabled(false))
        return nullptr;
    return database;
}

} // namespace crashkit
