/*
 * Prepares and launches an out-of-process Crashpad handler. setupCrashReporting is the outer
 * entry: it has makeCrashReportingSetup fill one struct from the executable's folder and the
 * compiled-in settings, replaces the writable folders in it, and passes it to startCrashReporting.
 * That step opens the database and changes its settings before the handler is launched on the same
 * path, and gives up early with false when either is unavailable.
 */
#include "base/crashreporting.h"

#include "base/appinfo.h"

#include "base/crashkit/crashpadclient.h"
#include "base/crashkit/crashreportdatabase.h"
#include "base/exedir.h"

QString crashUploadUrl(const QString& databaseName, const QString& domain)
{
    // The database name becomes the leftmost host label and nothing is escaped, so it must be
    // valid in a host name.
    return QStringLiteral("https://") + databaseName + QLatin1Char('.') + domain
        + QStringLiteral("/post/bp/crash/crashpad.php");
}

CrashReportingSetup makeCrashReportingSetup(const QString& exeDir, const QString& logFilePath,
                                            const QString& databaseName,
                                            const QString& productName, const QString& version)
{
    CrashReportingSetup setup;
    setup.handlerPath = crashHandlerPath(exeDir);
    setup.databasePath = exeDir;
    setup.metricsPath = exeDir;
    setup.uploadUrl = crashUploadUrl(databaseName, QStringLiteral(KZM_CRASH_DOMAIN));
    setup.annotations = {
        {QStringLiteral("database"), databaseName},
        {QStringLiteral("format"), QStringLiteral("minidump")},
        {QStringLiteral("key"), QStringLiteral(KZM_CRASH_KEY)},
        {QStringLiteral("list_annotations"), QStringLiteral("Sample comment")},
        {QStringLiteral("product"), productName},
        {QStringLiteral("user"), QStringLiteral(KZM_CRASH_USER)},
        {QStringLiteral("version"), version},
    };
    // Crashpad's handler otherwise limits how often it uploads, so crashes in quick succession
    // could go unsent.
    setup.arguments = QStringList{QStringLiteral("--no-rate-limit")};
    setup.attachments = QStringList{logFilePath};
    return setup;
}

bool startCrashReporting(const CrashReportingSetup& setup)
{
    const std::unique_ptr<crashkit::CrashReportDatabase> database =
        crashkit::CrashReportDatabase::Initialize(setup.databasePath);
    if (!database)
        return false;
    crashkit::Settings* settings = database->GetSettings();
    if (!settings)
        return false;
    // Crashpad keeps this switch in the database itself, where the handler reads it, so it is set
    // before the start.
    settings->SetUploadsEnabled(true);

    // The handler outlives this call; its client stays for the life of the process.
    static crashkit::CrashpadClient* client = new crashkit::CrashpadClient;
    return client->StartHandler(setup.handlerPath, setup.databasePath, setup.metricsPath,
                                setup.uploadUrl, setup.annotations, setup.arguments,
                                /*restartable=*/true, /*asynchronousStart=*/true,
                                setup.attachments);
}

bool setupCrashReporting(const QString& logFilePath, const QString& databaseFolder)
{
    CrashReportingSetup setup = makeCrashReportingSetup(
        getExeDir(), logFilePath, QStringLiteral(KZM_CRASH_DATABASE),
        QString::fromLatin1(AppInfo::productName), QString::fromLatin1(AppInfo::version));
    // Both folders were preset to the executable's folder, where an installed copy must not write;
    // handlerPath still derives from that folder.
    setup.databasePath = setup.metricsPath = databaseFolder;
    return startCrashReporting(setup);
}
