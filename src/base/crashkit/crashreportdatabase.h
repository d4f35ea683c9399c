#pragma once

#include <QString>

#include <memory>

namespace crashkit {

// The settings of one crash database, kept in a small file inside the database folder.
// Owned by its CrashReportDatabase; used on the thread that opened the database.
class Settings
{
public:
    explicit Settings(const QString& filePath) : m_filePath(filePath) {}

    // Writes the switch that lets the handler upload completed reports. False when the
    // settings file cannot be written.
    bool SetUploadsEnabled(bool enabled);
    // False when the settings file cannot be read.
    bool GetUploadsEnabled(bool* enabled) const;

    QString filePath() const { return m_filePath; }

private:
    QString m_filePath;
};

// A crash database on a folder: the place where the handler keeps reports, and its settings.
// Opened by whoever needs it and released by that owner; not shared between threads.
class CrashReportDatabase
{
public:
    // Opens the database on path, creating the folder and its settings (uploads off) when they
    // do not exist yet. Null when path is empty or the folder or settings cannot be made.
    static std::unique_ptr<CrashReportDatabase> Initialize(const QString& path);

    // The database's settings; owned by the database.
    Settings* GetSettings() { return &m_settings; }
    QString path() const { return m_path; }

private:
    explicit CrashReportDatabase(const QString& path);

    QString m_path;
    Settings m_settings;
};

// Name of the settings file inside a database folder.
inline constexpr const char* settingsFileName = "crash_settings.ini";

} // namespace crashkit
