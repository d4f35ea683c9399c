/*
 * Checks how the liblsl function table is found, filled and described, against the real library
 * beside the test executable. The process-wide table is tested first, because its single load and
 * log line can be observed only once per process. The later tests build tables of their own,
 * through resolveLslApi with chosen functions hidden or through loadLslApi with chosen paths, so
 * they do not depend on that shared state. The status texts are checked on tables filled in by
 * hand.
 */
#include "base/exedir.h"
#include "logcapture.h"
#include "lsl/lslapi.h"

#include <QLibrary>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString besideTest(const char* name)
{
    return getExeDir() + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

class TestLslApi : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs first: nothing in this process has touched the process-wide API yet.
    void processWideApiLoadsBesideExecutableAndLogsOnce();
    void candidatesStartBesideTheExecutable();
    void resolveFromALibraryMissingFunctions_data();
    void resolveFromALibraryMissingFunctions();
    void loadFailuresSayWhy();
    void loadTakesTheFirstCompleteCandidate();
    void statusTexts();
};

void TestLslApi::processWideApiLoadsBesideExecutableAndLogsOnce()
{
    // Must exist before the first lslApi() call, so that anything logged while loading counts
    // towards the exact one-line comparison at the end.
    LogCapture log;
    const LslApi& first = lslApi();
    const LslApi& second = lslApi();
    reportLslStatus();

    // Compares addresses: both calls must return the same object, not two equal ones.
    QCOMPARE(&first, &second);
    QVERIFY2(first.available, qPrintable(first.failure));
    QCOMPARE(first.libraryPath, besideTest("liblsl.so.2"));
    // The version is major times 100 plus minor, so 118 is printed as 1.18 in the line below.
    QCOMPARE(first.libraryVersion, 118);
    const QString line = QStringLiteral("LSL streaming is on: liblsl %1 (version 1.18)")
                             .arg(besideTest("liblsl.so.2"));
    QCOMPARE(log.lines(), QStringList{line});
}

void TestLslApi::candidatesStartBesideTheExecutable()
{
    // Order matters, since loading takes the first complete candidate: the three names in the
    // given folder, then the fixed install path, then bare names left to the system's library
    // search.
    QCOMPARE(lslLibraryCandidates(QStringLiteral("/opt/hub")),
             (QStringList{QStringLiteral("/opt/hub/liblsl.so.2"),
                          QStringLiteral("/opt/hub/liblsl.so"), QStringLiteral("/opt/hub/lsl"),
                          QStringLiteral("/opt/lib/kzm-bci-tools/liblsl.so.2"),
                          QStringLiteral("liblsl.so.2"), QStringLiteral("liblsl.so"),
                          QStringLiteral("lsl")}));
    // With an empty folder just the bare names remain; the fixed install path is left out too.
    QCOMPARE(lslLibraryCandidates(QString()),
             (QStringList{QStringLiteral("liblsl.so.2"), QStringLiteral("liblsl.so"),
                          QStringLiteral("lsl")}));
}

// Each row names the functions the resolver pretends not to find, and the exact failure text
// expected. Optional functions leave the table available with an empty failure.
void TestLslApi::resolveFromALibraryMissingFunctions_data()
{
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("failure");

    QTest::newRow("complete") << QStringList() << true << QString();
    QTest::newRow("before 1.16: no lsl_create_outlet_ex")
        << QStringList{QStringLiteral("lsl_create_outlet_ex")} << true << QString();
    QTest::newRow("no lsl_last_error") << QStringList{QStringLiteral("lsl_last_error")} << true
                                       << QString();
    QTest::newRow("no diagnostics")
        << QStringList{QStringLiteral("lsl_get_xml"), QStringLiteral("lsl_destroy_string")}
        << true << QString();
    // Either create function is enough, so it takes hiding both to fail, and the text then names
    // just lsl_create_outlet.
    QTest::newRow("no way to open an outlet")
        << QStringList{QStringLiteral("lsl_create_outlet_ex"), QStringLiteral("lsl_create_outlet")}
        << false << QStringLiteral("lacks lsl_create_outlet");
    // The missing names come in the resolver's own order, clock before push, not in the order they
    // are hidden here.
    QTest::newRow("no float push and no clock")
        << QStringList{QStringLiteral("lsl_push_sample_ftp"), QStringLiteral("lsl_local_clock")}
        << false << QStringLiteral("lacks lsl_local_clock, lsl_push_sample_ftp");
}

void TestLslApi::resolveFromALibraryMissingFunctions()
{
    QFETCH(QStringList, hidden);
    QFETCH(bool, available);
    QFETCH(QString, failure);

    QLibrary library(besideTest("liblsl.so.2"));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    // The table is filled through a lookup callback, so a null answer for a hidden name makes the
    // complete library look like one without that function.
    const LslApi api = resolveLslApi([&](const char* name) -> void* {
        if (hidden.contains(QLatin1String(name)))
            return nullptr;
        return reinterpret_cast<void*>(library.resolve(name));
    });
    QCOMPARE(api.available, available);
    QCOMPARE(api.failure, failure);
    if (!available)
        return;

    QCOMPARE(api.createOutletEx == nullptr,
             hidden.contains(QStringLiteral("lsl_create_outlet_ex")));
    // Whichever create function is there, an outlet opens.
    const LslStreamInfo info =
        api.createStreamInfo("resolve-check", "EEG", 2, 100.0, LslFormat::Float32, "resolve");
    QVERIFY(info);
    const LslOutlet outlet = api.openOutlet(info, 0, 360);
    QVERIFY(outlet);
    // Nothing has connected to this new outlet, so it has no consumers.
    QCOMPARE(api.haveConsumers(outlet), 0);
    api.destroyOutlet(outlet);

    // An empty name makes liblsl refuse the stream, which sets the error text read next; without
    // lsl_last_error a fixed text takes its place.
    QVERIFY(!api.createStreamInfo("", "EEG", 1, 0.0, LslFormat::Float32, ""));
    QCOMPARE(api.lastErrorText(), hidden.contains(QStringLiteral("lsl_last_error"))
                                      ? QStringLiteral("unknown liblsl error")
                                      : QStringLiteral("The name of a stream must be non-empty."));
    // The row that hides lsl_get_xml must still be able to call xml(); the result just lacks the
    // stream's name.
    const QString xml = api.xml(info);
    QCOMPARE(xml.contains(QStringLiteral("<name>resolve-check</name>")),
             !hidden.contains(QStringLiteral("lsl_get_xml")));
    api.destroyStreamInfo(info);
}

void TestLslApi::loadFailuresSayWhy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A file with the right name but plain text inside: it exists, so the failure must be reported
    // as a load error and not as "not found".
    const QString notALibrary = dir.filePath(QStringLiteral("liblsl.so.2"));
    QFile file(notALibrary);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a shared library");
    file.close();
    // A genuine shared library that loads but has none of the lsl functions, for the third kind of
    // failure.
    const QString otherLibrary =
        QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Test.so.6");
    QVERIFY(QFile::exists(otherLibrary));

    // Four candidates give three reasons: the two that are not found share the first one, then
    // come the unloadable file and the library lacking functions.
    const LslApi api = loadLslApi({dir.filePath(QStringLiteral("missing/liblsl.so.2")),
                                   notALibrary, QStringLiteral("no-such-liblsl-name"),
                                   otherLibrary});
    QVERIFY(!api.available);
    QVERIFY(!api.createStreamInfo);
    const QStringList reasons = api.failure.split(QStringLiteral("; "));
    QCOMPARE(reasons.size(), 3);
    QCOMPARE(reasons.at(0), QStringLiteral("no liblsl found as %1, no-such-liblsl-name")
                                .arg(dir.filePath(QStringLiteral("missing/liblsl.so.2"))));
    QVERIFY2(reasons.at(1).contains(notALibrary), qPrintable(reasons.at(1)));
    QVERIFY2(reasons.at(2).contains(QStringLiteral("libQt6Test.so"))
                 && reasons.at(2).contains(QStringLiteral(" lacks lsl_create_streaminfo, ")),
             qPrintable(reasons.at(2)));

    // Without liblsl the clock still runs, on the same kind of clock.
    const double a = api.clock();
    // Retried because two readings close together can be equal.
    QTRY_VERIFY(api.clock() > a);
    QCOMPARE(api.xml(nullptr), QString());
}

void TestLslApi::loadTakesTheFirstCompleteCandidate()
{
    // The missing first path must leave no trace: once the second candidate loads, the failure
    // text is empty.
    const LslApi api = loadLslApi({QStringLiteral("/nonexistent/liblsl.so.2"),
                                   besideTest("liblsl.so.2")});
    QVERIFY2(api.available, qPrintable(api.failure));
    QCOMPARE(api.failure, QString());
    QCOMPARE(api.libraryPath, besideTest("liblsl.so.2"));
    QCOMPARE(api.libraryVersion, 118);
    const double before = api.clock();
    QVERIFY(before > 0.0);
    QVERIFY(api.clock() >= before);
}

void TestLslApi::statusTexts()
{
    LslApi on;
    on.available = true;
    on.libraryPath = QStringLiteral("/x/liblsl.so.2");
    on.libraryVersion = 116;
    QCOMPARE(lslStatusText(on),
             QStringLiteral("LSL streaming is on: liblsl /x/liblsl.so.2 (version 1.16)"));

    // A default table counts as off; its failure text is placed inside the sentence, which adds
    // the full stop itself.
    LslApi off;
    off.failure = QStringLiteral("no liblsl found as liblsl.so.2");
    QCOMPARE(lslStatusText(off),
             QStringLiteral("LSL streaming is off: no liblsl found as liblsl.so.2. The hub "
                            "relays without LSL streams."));
}

QTEST_GUILESS_MAIN(TestLslApi)
#include "tst_lslapi.moc"
