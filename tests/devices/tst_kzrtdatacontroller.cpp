/*
 * Feeds hand-made packets to a KZRTDataController and checks the samples that a BridgeRecorder
 * collects from it. Each test first calls setDataInfo(), which fixes the packet layout, and then
 * passes packets to onNativeData() as text payloads. The tests cover the 16-bit number format of
 * this family, the packet length check, the generated channel labels and the packet count that
 * carries over to a new configuration. Each test run builds its own controller, because packet
 * numbers and counts live in it.
 */
#include "bridgerecorder.h"
#include "devices/kzrtdatacontroller.h"

#include <QtTest>

class TestKZRTDataController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void values_data();
    void values();
    void packetSizes_data();
    void packetSizes();
    void labelsIgnoreNames();
    void zeroSamplesPerPacketStillCounts();
};

void TestKZRTDataController::values_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QByteArray>("samples");
    QTest::addColumn<QVector<double>>("expected");

    // A 16-bit value is little-endian, with the exponent in the low 4 bits and a signed mantissa
    // in the upper 12. 13 00 is 0x0013: mantissa 1, exponent 3, so 1 x 2^3 = 8. F0 FF is 0xFFF0:
    // mantissa -1, exponent 0.
    QTest::newRow("13 00, 21 00, F0 FF")
        << 16 << 1.0 << QByteArray::fromHex("13002100F0FF") << QVector<double>{8.0, 4.0, -1.0};
    // The ends of the format: 0x7FFF is 2047 x 2^15 = 67076096 and 0x800F is -2048 x 2^15 =
    // -67108864.
    QTest::newRow("FF 7F, 0F 80, 00 00")
        << 16 << 1.0 << QByteArray::fromHex("FF7F0F800000")
        << QVector<double>{67076096.0, -67108864.0, 0.0};
    QTest::newRow("scale applies") << 16 << 0.5 << QByteArray::fromHex("13002100F0FF")
                                   << QVector<double>{4.0, 2.0, -0.5};
    // The other widths have no exponent. 24 bits are big-endian with zero at 0x800000, and 8 bits
    // are two's complement.
    QTest::newRow("24 bit as RQ") << 24 << 1.0 << QByteArray::fromHex("800000000000FFFFFF")
                                  << QVector<double>{0.0, -8388608.0, 8388607.0};
    QTest::newRow("8 bit as RQ") << 8 << 1.0 << QByteArray::fromHex("FF7F80")
                                 << QVector<double>{-1.0, 127.0, -128.0};
    // An unsupported width takes no bytes from the packet, yet the sample is still emitted, with
    // zeros.
    QTest::newRow("width 12 reads nothing") << 12 << 1.0 << QByteArray()
                                            << QVector<double>{0.0, 0.0, 0.0};
}

void TestKZRTDataController::values()
{
    QFETCH(int, bits);
    QFETCH(double, scale);
    QFETCH(QByteArray, samples);
    QFETCH(QVector<double>, expected);

    KZRTDataController controller;
    BridgeRecorder recorder(controller);
    // 136 is 0x88, the type code given to makePacket() below. The channel count follows the
    // expected list, so one packet makes exactly one emission.
    QVERIFY(controller.setDataInfo(136, 1, expected.size(), 500, bits, scale, QString()));
    controller.onNativeData(payloadOf(makePacket(0x88, 1, samples)));
    QCOMPARE(recorder.emissions.size(), 1);
    QCOMPARE(recorder.emissions.first().values, expected);
}

void TestKZRTDataController::packetSizes_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("packetSize");

    // 64 values of 2 bytes plus 3 further bytes make 131. With 3 channels only 21 whole samples
    // fit: 63 values, so 126 + 3 = 129.
    QTest::newRow("8 channels, 8 samples") << 8 << 131;
    QTest::newRow("3 channels, 21 samples") << 3 << 129;
    QTest::newRow("1 channel, 64 samples") << 1 << 131;
    QTest::newRow("64 channels, 1 sample") << 64 << 131;
}

void TestKZRTDataController::packetSizes()
{
    QFETCH(int, channels);
    QFETCH(int, packetSize);

    // The configuration the native data channel gives this family.
    const int samplesPerPacket = 64 / channels;
    KZRTDataController controller;
    BridgeRecorder recorder(controller);
    QVERIFY(controller.setDataInfo(136, samplesPerPacket, channels, 1000, 16, 1.0, QString()));

    QByteArray samples;
    for (int i = 0; i < samplesPerPacket * channels; ++i) {
        samples.append(char(0x10)); // mantissa 1, exponent 0
        samples.append(char(i));    // and i * 16 on top
    }
    const QByteArray packet = makePacket(0x88, 1, samples);
    QCOMPARE(packet.size(), packetSize);

    // A packet one byte short gives no samples at all and leaves its number unused: the whole
    // packet with the same number 1 is still accepted next and starts at time 0.
    controller.onNativeData(payloadOf(packet.chopped(1)));
    QVERIFY(recorder.emissions.isEmpty());
    controller.onNativeData(payloadOf(packet));
    QCOMPARE(recorder.emissions.size(), samplesPerPacket);
    const BridgeRecorder::Emission& last = recorder.emissions.last();
    // At 1000 Hz a sample lasts 1 ms, so the last of 8 samples falls at 7 ms.
    QCOMPARE(last.time, double(samplesPerPacket - 1));
    QCOMPARE(last.values.size(), channels);
    // The last value carries the highest i. With 64 values that is 63, so the mantissa is 1 + 63 x
    // 16 = 1009.
    QCOMPARE(last.values.last(), double(1 + (samplesPerPacket * channels - 1) * 16));
}

void TestKZRTDataController::labelsIgnoreNames()
{
    KZRTDataController controller;
    // Two names are given for twelve channels, and even the first two channels get numbered labels
    // instead.
    QVERIFY(controller.setDataInfo(136, 5, 12, 500, 16, 1.0, QStringLiteral("Fp1|Fp2")));
    const DeviceInfo& info = controller.deviceInfo();
    QCOMPARE(info.dataType, 5);
    QCOMPARE(info.adsChannelCount, 12);
    QCOMPARE(info.adsSampleRate, 500);
    QCOMPARE(info.channels.size(), 12);
    for (int i = 0; i < 12; ++i) {
        const ChannelInfo& channel = info.channels.at(i);
        QCOMPARE(channel.label, QStringLiteral("Channel_") + QString::number(i + 1));
        QCOMPARE(channel.type, 5);
        QCOMPARE(channel.unit, QStringLiteral("uV"));
        QCOMPARE(channel.sampleRate, 500);
        QCOMPARE(channel.notch, 50.0);
        QCOMPARE(channel.highpass, 0.1);
        QCOMPARE(channel.lowpass, -1.0);
    }
}

void TestKZRTDataController::zeroSamplesPerPacketStillCounts()
{
    KZRTDataController controller;
    BridgeRecorder recorder(controller);
    QVERIFY(controller.setDataInfo(136, 0, 8, 250, 16, 1.0, QString()));
    // Numbered and counted, but no samples and no loss events.
    controller.onNativeData(payloadOf(makePacket(0x88, 1)));
    controller.onNativeData(payloadOf(makePacket(0x88, 5)));
    QVERIFY(recorder.emissions.isEmpty());

    // Packets 1 to 5 are now accounted for: packet 6 continues at 5 x 2 samples x 4 ms.
    QVERIFY(controller.setDataInfo(136, 2, 1, 250, 16, 1.0, QString()));
    // One channel, so each 16-bit value is a sample of its own: 0x0010 and 0x0020 have exponent 0
    // and mantissas 1 and 2. The earlier packets are placed by the new count of 2 samples each,
    // although they carried none.
    controller.onNativeData(payloadOf(makePacket(0x88, 6, QByteArray::fromHex("10002000"))));
    QCOMPARE(recorder.lines(), (QStringList{"40: 1", "44: 2"}));
}

// A QCoreApplication is created, but nothing of the GUI is needed.
QTEST_GUILESS_MAIN(TestKZRTDataController)
#include "tst_kzrtdatacontroller.moc"
