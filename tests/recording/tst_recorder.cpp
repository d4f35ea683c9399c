#include "lsl/pushtap.h"
#include "recording/recorder.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>

namespace {

// A thread that feeds a stream, as the recorder sees it: keeps the fences asked of it.
class KeptFeeder : public TapFeeder
{
public:
    bool requestFence(quint64 fence) override
    {
        fences.append(fence);
        return true;
    }
    QList<quint64> fences;
};

StreamDescription stream(const QString& name, int channels, int format)
{
    StreamDescription description;
    description.name = name;
    description.type = QStringLiteral("EEG");
    description.channelCount = channels;
    description.nominalRate = format == 1 ? 250.0 : 0.0;
    description.channelFormat = format;
    description.sourceId = name;
    return description;
}

QVector<EegEmgSample> records(int count, double firstStamp)
{
    QVector<EegEmgSample> made(count);
    for (int i = 0; i < count; ++i) {
        made[i].values[0] = float(i);
        made[i].stamp = firstStamp + 0.004 * i;
    }
    return made;
}

} // namespace

class TestRecorder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stopTakesWhatCameBeforeItsFence_data();
    void stopTakesWhatCameBeforeItsFence();
};

void TestRecorder::stopTakesWhatCameBeforeItsFence_data()
{
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("counts");

    // 3 samples before the stop, 2 after it and before the fence, 4 after the fence.
    QTest::newRow("the feeder passes its fence") << true
                                                 << "EEG-G: 5 samples; EVENTS-G: 1 samples";
    // Nothing passes: everything the feeder handed until the bound is in.
    QTest::newRow("the stop bound ends it") << false << "EEG-G: 9 samples; EVENTS-G: 1 samples";
}

// A stop asks the thread that feeds a device stream for a fence and ends the file once it has
// passed it (or the stop bound is over); a stream the relay thread feeds itself (no feeder)
// takes nothing from the stop on.
void TestRecorder::stopTakesWhatCameBeforeItsFence()
{
    QFETCH(bool, passes);
    QFETCH(QString, counts);

    QTemporaryDir dir;
    Recorder recorder;
    RecorderSettings settings;
    settings.root = dir.path();
    settings.writer.minFreeBytes = 0;
    settings.stopBound = passes ? std::chrono::milliseconds(std::chrono::hours(1))
                                : std::chrono::milliseconds(20);
    recorder.setSettings(settings);
    RecordingWriter::Environment environment;
    environment.freeBytes = [](const QString&) { return std::int64_t(1) << 40; };
    environment.clock = [] { return 42.0; };
    recorder.setEnvironment(environment);
    QSignalSpy answered(&recorder, &Recorder::answered);

    auto feeder = std::make_shared<KeptFeeder>();
    const PushTap::StreamId eeg =
        recorder.streamBegan(QStringLiteral("G"), stream(QStringLiteral("EEG-G"), 2, 1), {},
                             feeder);
    const PushTap::StreamId events =
        recorder.streamBegan(QStringLiteral("G"), stream(QStringLiteral("EVENTS-G"), 2, 3), {},
                             {});
    QVERIFY(!recorder.start(QStringLiteral("G"), {"record_start", "P1", "S1", "stop", "1"}, 1));
    QTRY_COMPARE(answered.count(), 1);
    QVERIFY(answered.at(0).at(1).toBool());

    const QVector<EegEmgSample> before = records(3, 100.0);
    recorder.floatsHanded(eeg, before.data(), before.size());
    recorder.textsHanded(events, {"before", "me"}, 100.0);
    QVERIFY(!recorder.stop(QStringLiteral("G"), 2));
    QCOMPARE(feeder->fences.size(), 1);
    QCOMPARE(recorder.stop(QStringLiteral("G"), 3)->value,
             QStringLiteral("the group does not record"));

    const QVector<EegEmgSample> beforeFence = records(2, 101.0);
    recorder.floatsHanded(eeg, beforeFence.data(), beforeFence.size());
    recorder.textsHanded(events, {"after", "me"}, 101.0);
    if (passes)
        recorder.fencePassed(feeder->fences.first(), feeder.get());
    const QVector<EegEmgSample> afterFence = records(4, 102.0);
    recorder.floatsHanded(eeg, afterFence.data(), afterFence.size());
    if (!passes) {
        QTest::ignoreMessage(QtWarningMsg,
                             "App G recording sub-P1/ses-S1/eeg/sub-P1_ses-S1_task-stop_run-001_eeg"
                             ".xdf: an outlet thread did not hand over its samples in time; the "
                             "file ends without them");
    }

    QTRY_COMPARE(answered.count(), 2);
    QCOMPARE(answered.at(1).at(0).toULongLong(), quint64(2));
    QVERIFY(answered.at(1).at(1).toBool());
    QCOMPARE(answered.at(1).at(2).toString().section(QStringLiteral("; "), 1), counts);
    QVERIFY(!recorder.isRecording(QStringLiteral("G")));
}

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
