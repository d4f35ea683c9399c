#include "lsl/lslapi.h"
#include "relayharness.h"

// The native data channel of the relay core: data descriptions and the announcement of the
// streams a device's bridge opens, which the core sends to the device's group itself.
class TestNativeChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void dataInfoReplies_data();
    void dataInfoReplies();
    void openedStreamsAreAnnouncedToTheGroup();
};

void TestNativeChannel::dataInfoReplies_data()
{
    QTest::addColumn<QString>("registration"); // empty: the sender never registers
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");

    const QString ok = QStringLiteral("result_ok");
    const QString fail = QStringLiteral("result_fail");
    QTest::newRow("RQ") << "register_app/RQ/M/S" << "native_data_info/RQ/16/10/8/250/24/0.5"
                        << ok << "";
    QTest::newRow("KZRT") << "register_app/KZRT/M/S" << "native_data_info/KZRT/136/8/500" << ok
                          << "";
    QTest::newRow("foreign type code is accepted")
        << "register_app/RQ/M/S" << "native_data_info/RQ/136/10/8/250/24/0.5" << ok << "";
    QTest::newRow("not registered") << "" << "native_data_info/KZRT/136/8/500" << fail
                                    << "invalid client";
    QTest::newRow("no controller") << "register_app/DEV/M/S" << "native_data_info/KZRT/136/8/500"
                                   << fail << "invalid native data info";
    QTest::newRow("KZRT without channels")
        << "register_app/KZRT/M/S" << "native_data_info/KZRT/136/0/500" << fail
        << "invalid native data info";
    QTest::newRow("too few parts") << "register_app/RQ/M/S" << "native_data_info/RQ/16/10/8/250/24"
                                   << fail << "unknown cmd";
}

void TestNativeChannel::dataInfoReplies()
{
    QFETCH(QString, registration);
    QFETCH(QString, command);
    QFETCH(QString, type);
    QFETCH(QString, value);

    RelayHarness relay;
    std::unique_ptr<RelayClient> client =
        registration.isEmpty() ? relay.connect() : relay.member(registration);
    QVERIFY(client);
    QCOMPARE(client->command(QStringLiteral("i"), command), resultText("i", type, value));
    QVERIFY(client->nothingPending());
}

void TestNativeChannel::openedStreamsAreAnnouncedToTheGroup()
{
    if (!lslApi().available)
        QSKIP("liblsl is not beside the test");
    RelayHarness relay;
    QString appId;
    auto device = relay.member(QStringLiteral("register_app/RQ/M1/S1"), &appId);
    auto other = relay.member(QStringLiteral("join_app/") + appId + QStringLiteral("/DEV/M2/S2"));
    auto stranger = relay.member(QStringLiteral("register_app/DEV/M3/S3"));
    QVERIFY(device && other && stranger);
    QCOMPARE(device->next(0), noticeText("member_online", "DEV|M2|S2"));

    QCOMPARE(device->command("i", "native_data_info/RQ/16/10/8/250/24/0.5"),
             resultText("i", "result_ok", ""));
    device->send(QStringLiteral(R"({"type":"native_data_start/"})"));

    const QString eeg = noticeText("LSL_Channel", "EEG-" + appId + "-M1-S1");
    const QString markers = noticeText("LSL_Channel", "MARK-EEG-" + appId + "-M1-S1");
    for (RelayClient* member : {device.get(), other.get()}) {
        QCOMPARE(member->next(), eeg);
        QCOMPARE(member->next(), markers);
    }
    QVERIFY(relay.logged("App: " + appId + " => " + eeg));
    QVERIFY(relay.logged("App: " + appId + " => " + markers));
    QVERIFY(stranger->nothingPending());

    // Stopped and started again, the bridge opens its streams anew and they are announced again.
    device->send(QStringLiteral(R"({"type":"native_data_stop/"})"));
    device->send(QStringLiteral(R"({"type":"native_data_start/"})"));
    QCOMPARE(other->next(), eeg);
    QCOMPARE(other->next(), markers);
}

QTEST_GUILESS_MAIN(TestNativeChannel)
#include "tst_nativechannel.moc"
