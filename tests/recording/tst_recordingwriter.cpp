/*
 * Runs a RecordingWriter on real files in a temporary folder, with the free space and the clock
 * supplied by the test. Fixture starts the writer and collects what its two callbacks report; the
 * tests queue streams and samples, then wait with QTRY_COMPARE, which keeps the event loop running
 * so that the reports can arrive. Only after that do they compare the reports and the bytes on
 * disk. Covered are a normal file, refused starts, a full queue and a disk that runs low.
 */
#include "recording/recordingwriter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

// What the writer reported, delivered in the test's thread.
struct Notices {
    // Counters rather than flags, so that a report delivered twice would fail the comparisons with
    // 1.
    int opened = 0;
    bool ok = false;
    QString failure;
    int finished = 0;
    WriterEnd end;
};

// The tests declare the fixture before the writer, so the writer is destroyed first, while the
// folder and the notices its callbacks write to still exist.
struct Fixture {
    QTemporaryDir dir;
    QObject receiver;
    std::shared_ptr<WriterInbox> inbox = std::make_shared<WriterInbox>(&receiver);
    // Shared with the freeBytes function, which holds its own reference, and atomic so that a test
    // can change the value while the writer is running. It starts at 2^40 bytes, plenty for any
    // row that is not about space.
    std::shared_ptr<std::atomic<std::int64_t>> free =
        std::make_shared<std::atomic<std::int64_t>>(std::int64_t(1) << 40);
    Notices notices;
    WriterSettings settings;

    // Passes on the settings as they are at this call, so a test has to change them beforehand.
    std::unique_ptr<RecordingWriter> start(const QString& name)
    {
        RecordingWriter::Environment environment;
        environment.freeBytes = [free = free](const QString&) { return free->load(); };
        // A fixed time makes the clock offset chunks predictable, so the file can be compared byte
        // by byte.
        environment.clock = [] { return 42.0; };
        return RecordingWriter::start(
            dir.filePath(name), QStringLiteral("2026-12-17T10:00:00"), settings, environment,
            inbox,
            [this](bool ok, const QString& failure) {
                ++notices.opened;
                notices.ok = ok;
                notices.failure = failure;
            },
            [this](const WriterEnd& end) {
                ++notices.finished;
                notices.end = end;
            });
    }
    // The body of a destructor runs before the members go, so the inbox is detached while the
    // receiver and the notices are still alive.
    ~Fixture() { inbox->detach(); }
};

// Stamps are one second apart: samples(1, 3, 10.0) carries 10, 11 and 12. The first and last stamp
// given to addSamples beside the chunk have to match these.
QByteArray samples(std::uint32_t stream, int count, double first)
{
    std::vector<float> values(static_cast<std::size_t>(count), 1.5f);
    std::vector<double> stamps(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        stamps[std::size_t(i)] = first + i;
    return Xdf::floatSamplesChunk(stream, values.data(), 1, 1, stamps.data(), count);
}

} // namespace

class TestRecordingWriter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void writesHeadersSamplesAndFooters();
    void refusals_data();
    void refusals();
    void queueBoundRefusesAtOnce();
    void lowSpaceEndsTheFile();
};

void TestRecordingWriter::writesHeadersSamplesAndFooters()
{
    Fixture f;
    // The folders a and b do not exist yet; the writer makes them.
    auto writer = f.start(QStringLiteral("a/b/file.xdf"));
    QVERIFY(writer);
    QVERIFY(writer->addStream(1, "<info/>"));
    QVERIFY(writer->addSamples(1, samples(1, 3, 10.0), 3, 10.0, 12.0));
    QVERIFY(writer->addSamples(1, samples(1, 2, 13.0), 2, 13.0, 14.0));
    writer->finish(QString(), false);
    QTRY_COMPARE(f.notices.finished, 1);
    QCOMPARE(f.notices.opened, 1);
    QVERIFY(f.notices.ok);
    QCOMPARE(f.notices.end.reason, QString());
    // Adds up both chunks: 3 + 2 samples, from the first stamp of the first chunk to the last
    // stamp of the second.
    const Xdf::StreamSummary summary = f.notices.end.streams.value(1);
    QCOMPARE(summary.sampleCount, quint64(5));
    QCOMPARE(summary.firstStamp, 10.0);
    QCOMPARE(summary.lastStamp, 14.0);
    QCOMPARE(summary.clockOffsets.size(), 2); // with the header and before the footer

    QFile file(f.dir.filePath(QStringLiteral("a/b/file.xdf")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    QCOMPARE(std::int64_t(data.size()), f.notices.end.bytes);
    QVERIFY(data.startsWith("XDF:"));
    const QByteArray expectedBody = Xdf::streamHeaderChunk(1, "<info/>")
        + Xdf::clockOffsetChunk(1, 42.0, 0.0) + samples(1, 3, 10.0) + samples(1, 2, 13.0)
        + Xdf::clockOffsetChunk(1, 42.0, 0.0)
        + Xdf::streamFooterChunk(1, Xdf::streamFooterXml(summary));
    QVERIFY(data.endsWith(expectedBody));
    // The 4 bytes are the "XDF:" mark. With the start and the end checked above, the size leaves
    // just the room of the file header between them, so no further chunk can hide there.
    QCOMPARE(data.size(), 4 + Xdf::fileHeaderChunk(QStringLiteral("2026-12-17T10:00:00")).size()
                              + expectedBody.size());
}

void TestRecordingWriter::refusals_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<std::int64_t>("free");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("failure");
    QTest::newRow("file exists") << true << (std::int64_t(1) << 40) << "x/file.xdf"
                                 << "the file exists";
    // The settings stay at their defaults here, and 1000 free bytes are too few for them. The last
    // row rests on the file system's limit for a name, and its text ends in the system's own
    // wording of that error.
    QTest::newRow("too little space")
        << false << std::int64_t(1000) << "x/file.xdf" << "too little free disk space";
    // The folders are made before the file's name turns out too long: they go again.
    QTest::newRow("file name too long")
        << false << (std::int64_t(1) << 40) << "x/y/" + QString(300, QLatin1Char('a')) + ".xdf"
        << "cannot create the file: File name too long";
}

void TestRecordingWriter::refusals()
{
    QFETCH(bool, exists);
    QFETCH(std::int64_t, free);
    QFETCH(QString, name);
    QFETCH(QString, failure);
    Fixture f;
    const QString path = f.dir.filePath(name);
    if (exists) {
        QVERIFY(QDir().mkpath(f.dir.filePath(QStringLiteral("x"))));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    f.free->store(free);
    auto writer = f.start(name);
    QTRY_COMPARE(f.notices.opened, 1);
    QVERIFY(!f.notices.ok);
    QCOMPARE(f.notices.failure, failure);
    // The opened report may come before the writer is done, so the disk is looked at only after
    // this wait.
    QVERIFY(writer->waitFinished(std::chrono::seconds(10)));
    QCOMPARE(f.notices.finished, 0);
    // Nothing created, nothing overwritten.
    if (exists) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("old"));
    } else {
        // Looks for the topmost folder the writer would have made, which covers y below it as
        // well.
        QVERIFY(!QFileInfo::exists(f.dir.filePath(QStringLiteral("x"))));
    }
}

void TestRecordingWriter::queueBoundRefusesAtOnce()
{
    Fixture f;
    f.settings.maxQueuedBytes = 100;
    auto writer = f.start(QStringLiteral("bound.xdf"));
    QVERIFY(writer->addStream(1, "<info/>")); // a header always goes in
    // 20 floats and 20 double stamps take at least 240 bytes, over the bound of 100 even with
    // nothing else queued.
    QVERIFY(!writer->addSamples(1, samples(1, 20, 0.0), 20, 0.0, 19.0));
    // The test ends the file itself after the refusal, and its reason comes back unchanged in the
    // final report.
    writer->finish(QStringLiteral("the disk fell behind"), true);
    QTRY_COMPARE(f.notices.finished, 1);
    QCOMPARE(f.notices.end.reason, QStringLiteral("the disk fell behind"));
    QCOMPARE(f.notices.end.streams.value(1).sampleCount, quint64(0));
}

void TestRecordingWriter::lowSpaceEndsTheFile()
{
    Fixture f;
    // A short interval brings the next space check within moments instead of after the default
    // wait.
    f.settings.boundaryInterval = std::chrono::milliseconds(1);
    f.settings.minFreeBytes = 1000;
    auto writer = f.start(QStringLiteral("low.xdf"));
    QVERIFY(writer->addStream(1, "<info/>"));
    QVERIFY(writer->addSamples(1, samples(1, 4, 0.0), 4, 0.0, 3.0));
    // The space may drop only after the file is open; earlier, the start itself could be refused
    // for too little space. 999 is one byte below the floor.
    QTRY_COMPARE(f.notices.opened, 1);
    f.free->store(999);
    // The next boundary asks for the free space and ends the file with its footers.
    QTRY_COMPARE(f.notices.finished, 1);
    QCOMPARE(f.notices.end.reason, QStringLiteral("free disk space below the floor"));
    // The samples queued before the drop are still counted, though the test never calls finish.
    QCOMPARE(f.notices.end.streams.value(1).sampleCount, quint64(4));
    QFile file(f.dir.filePath(QStringLiteral("low.xdf")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().endsWith(
        Xdf::streamFooterChunk(1, Xdf::streamFooterXml(f.notices.end.streams.value(1)))));
}

QTEST_GUILESS_MAIN(TestRecordingWriter)
#include "tst_recordingwriter.moc"
