/*
 * Plays one remote session against a real Recorder that holds a stream in group G and another in
 * group H. Lines go in through RemoteControl and their answers come back by signal, while a
 * recording of group G is started and stopped directly on the recorder. The steps build on each
 * other: the accepted filename line must come before start, and the samples must be handed over
 * while both recordings run. Files go to a temporary folder that is also the only allowed root.
 */
#include "recording/recorder.h"
#include "recording/remotecontrol.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Describes a stream of two float channels at 250 Hz. The name doubles as the source id, which
// keeps the streams of the two groups apart.
StreamDescription floatStream(const QString& name)
{
    StreamDescription description;
    description.name = name;
    description.type = QStringLiteral("EEG");
    description.channelCount = 2;
    description.nominalRate = 250.0;
    description.channelFormat = 1;
    description.sourceId = name;
    return description;
}

} // namespace

// The remote control as a script sees it: LabRecorder's "OK" (no line end) where a line did
// what it says, an "error: ..." line where it did not, and one recording that belongs to no
// group and takes every group's streams, beside a group's own.
class TestRemoteControl : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scriptSequence();
};

void TestRemoteControl::scriptSequence()
{
    QTemporaryDir dir;
    Recorder recorder;
    RecorderSettings settings;
    settings.root = dir.path();
    // With no minimum, and an environment that reports 2^40 bytes free, the disk of the test
    // machine cannot decide the outcome.
    settings.writer.minFreeBytes = 0;
    recorder.setSettings(settings);
    RecordingWriter::Environment environment;
    environment.freeBytes = [](const QString&) { return std::int64_t(1) << 40; };
    environment.clock = [] { return 42.0; };
    recorder.setEnvironment(environment);
    const PushTap::StreamId g =
        recorder.streamBegan(QStringLiteral("G"), floatStream(QStringLiteral("EEG-G")), {}, {});
    const PushTap::StreamId h =
        recorder.streamBegan(QStringLiteral("H"), floatStream(QStringLiteral("EEG-H")), {}, {});

    RemoteControl control(&recorder, RemoteRoots{dir.path(), {}});
    QSignalSpy answers(&control, &RemoteControl::answered);
    // Answers to a group's own requests come from the recorder's signal, so they are counted apart
    // from those of the remote control.
    QSignalSpy groupAnswers(&recorder, &Recorder::answered);
    // Sends a line as client 7 and returns its answer. The count is taken before the line is
    // handled, so an answer is noticed whether it is emitted during the call or later from the
    // event loop. After ten seconds without one, a text comes back that matches no expected
    // answer.
    auto say = [&](const QString& line) {
        const int before = answers.count();
        control.handleLine(7, line);
        if (!QTest::qWaitFor([&] { return answers.count() > before; }, 10000))
            return QByteArray("(no answer)");
        return answers.last().at(1).toByteArray();
    };

    QCOMPARE(say("strat"), QByteArray("error: unknown command: strat\n"));
    // A blank line is still answered, with empty bytes; without that signal say() would return its
    // own text for a missing answer.
    QCOMPARE(say("  "), QByteArray());
    QCOMPARE(say("update"), QByteArray("OK"));
    QCOMPARE(say("select none"), QByteArray("OK"));
    QCOMPARE(say("status"), QByteArray("not recording\n"));
    QCOMPARE(say("stop"), QByteArray("error: not recording\n"));
    QCOMPARE(say("filename {participant:P9} {root:/etc}"),
             QByteArray("error: the root must lie within " + dir.path().toUtf8() + "\n"));
    QCOMPARE(say("filename {participant:P9} {task:oddball} {run:2}"), QByteArray("OK"));
    QCOMPARE(say("start"), QByteArray("OK"));
    QCOMPARE(say("start"), QByteArray("error: already recording\n"));
    // A group records its own beside it: the same stream goes into both files.
    QVERIFY(!recorder.start(QStringLiteral("G"), {"record_start", "P1", "S1", "own", "1"}, 1));
    QTRY_COMPARE(groupAnswers.count(), 1);

    // Stamps run 10, 11, 12. Group G gets all three samples and H the first two, so the counts
    // tell the streams apart.
    QVector<EegEmgSample> samples(3);
    for (int i = 0; i < samples.size(); ++i)
        samples[i].stamp = 10.0 + i;
    recorder.floatsHanded(g, samples.data(), samples.size());
    recorder.floatsHanded(h, samples.data(), 2);
    // The session was never given and stays S001; run 2 is padded to 002.
    const QString file =
        dir.filePath(QStringLiteral("sub-P9/ses-S001/eeg/sub-P9_ses-S001_task-oddball_run-002_eeg.xdf"));
    const QByteArray status = say("status");
    QVERIFY2(status.startsWith("recording " + file.toUtf8() + "; "), status.constData());
    // Streams of both groups are listed, as this recording is not bound to one group.
    QVERIFY2(status.endsWith("; streams: EEG-G, EEG-H\n"), status.constData());
    QCOMPARE(say("stop"), QByteArray("OK"));
    QVERIFY(QFileInfo::exists(file));
    // The group's recording goes on, and took the same samples.
    QVERIFY(!recorder.stop(QStringLiteral("G"), 2));
    QTRY_COMPARE(groupAnswers.count(), 2);
    QVERIFY(groupAnswers.at(1).at(2).toString().endsWith(QStringLiteral("EEG-G: 3 samples")));
    // Answers go back under the client id that was passed to handleLine.
    for (const auto& answer : answers)
        QCOMPARE(answer.at(0).toULongLong(), quint64(7));
}

QTEST_GUILESS_MAIN(TestRemoteControl)
#include "tst_remotecontrol.moc"
