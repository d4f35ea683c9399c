/*
 * Feeds hand-made packets to an RQDataController and checks the decoded samples, their times and
 * the channel description. setDataInfo() sets the layout by which onNativeData() cuts a packet
 * into samples, and a BridgeRecorder collects one emission per sample. The tests also fix how the
 * payload text is read: characters outside the Base64 alphabet are skipped, and packets of another
 * type or too short give nothing. Packet counts belong to the controller and outlive a new
 * description, so each test run starts with a fresh one.
 */
#include "bridgerecorder.h"
#include "devices/rqdatacontroller.h"

#include <QtTest>

class TestRQDataController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void values_data();
    void values();
    void channelNames_data();
    void channelNames();
    void channelDescription();
    void reconfigureKeepsCounters();
    void payloadText_data();
    void payloadText();
};

void TestRQDataController::values_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QByteArray>("samples");
    QTest::addColumn<QVector<double>>("expected");

    // 24-bit values are big-endian with zero in the middle of the range: 0x800000 is subtracted,
    // then the scale applies. 00 00 00 gives -8388608 x 0.5 = -4194304.
    QTest::newRow("24 bit 80 00 00, 00 00 00, FF FF FF")
        << 24 << 0.5 << QByteArray::fromHex("800000000000FFFFFF")
        << QVector<double>{0.0, -4194304.0, 4194303.5};
    QTest::newRow("24 bit at scale 1") << 24 << 1.0 << QByteArray::fromHex("000000FFFFFF800001")
                                       << QVector<double>{-8388608.0, 8388607.0, 1.0};
    // 16-bit values are little-endian: 01 80 is 0x8001, which is -32767, and half of that is
    // -16383.5.
    QTest::newRow("16 bit 01 80") << 16 << 0.5 << QByteArray::fromHex("0180FF7F3412")
                                  << QVector<double>{-16383.5, 16383.5, 2330.0};
    // All 16 bits are the number here, with no exponent: 0F 80 is 0x800F = -32753.
    QTest::newRow("16 bit is plain two's complement")
        << 16 << 1.0 << QByteArray::fromHex("13000F80F0FF")
        << QVector<double>{19.0, -32753.0, -16.0};
    QTest::newRow("8 bit FF") << 8 << 2.0 << QByteArray::fromHex("FF7F80")
                              << QVector<double>{-2.0, 254.0, -256.0};
    // An unsupported width needs no sample bytes and still emits one sample, with a zero for each
    // channel.
    QTest::newRow("width 12 reads nothing") << 12 << 1.0 << QByteArray()
                                            << QVector<double>{0.0, 0.0, 0.0};
    // Scaled values pass through a float: 3 x 0.1 comes back as the float nearest to 0.3, widened
    // to double. Comparing with a plain 0.3 would fail.
    QTest::newRow("rounded to single precision")
        << 24 << 0.1 << QByteArray::fromHex("800003800001800000")
        << QVector<double>{0.30000001192092896, 0.10000000149011612, 0.0};
}

void TestRQDataController::values()
{
    QFETCH(int, bits);
    QFETCH(double, scale);
    QFETCH(QByteArray, samples);
    QFETCH(QVector<double>, expected);

    RQDataController controller;
    BridgeRecorder recorder(controller);
    // The type code 16 is the 0x10 of the packets below. With one sample per packet, the length of
    // the expected list gives the channel count.
    QVERIFY(controller.setDataInfo(16, 1, expected.size(), 250, bits, scale, QString()));
    controller.onNativeData(payloadOf(makePacket(0x10, 1, samples)));
    QCOMPARE(recorder.emissions.size(), 1);
    QCOMPARE(recorder.emissions.first().values, expected);

    // The same packet one byte short is dropped whole.
    if (!samples.isEmpty()) {
        // The short packet gets the next number, 2, so that it cannot be dropped as a repeat of
        // packet 1. The row without sample bytes is left out, as there is nothing to cut off.
        recorder.emissions.clear();
        controller.onNativeData(payloadOf(makePacket(0x10, 2, samples.chopped(1))));
        QVERIFY(recorder.emissions.isEmpty());
    }
}

void TestRQDataController::channelNames_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("labels");

    // Names are split at the bar and given out in order. Channels left over are called by their
    // position, counted from 1.
    QTest::newRow("Fp1|Fp2 for four channels")
        << "Fp1|Fp2" << 4 << QStringList{"Fp1", "Fp2", "Channel_3", "Channel_4"};
    QTest::newRow("no names for twelve channels")
        << "" << 12
        << QStringList{"Channel_1", "Channel_2", "Channel_3", "Channel_4",
                       "Channel_5", "Channel_6", "Channel_7", "Channel_8",
                       "Channel_9", "Channel_10", "Channel_11", "Channel_12"};
    // An empty part is a name of its own: it keeps its place and is not replaced by a numbered
    // label, so C stays with the third channel.
    QTest::newRow("empty parts kept") << "A||C" << 4 << QStringList{"A", "", "C", "Channel_4"};
    QTest::newRow("trailing bar is an empty name") << "A|" << 3
                                                   << QStringList{"A", "", "Channel_3"};
    // Surplus names are dropped; the count given to setDataInfo() decides how many channels there
    // are.
    QTest::newRow("more names than channels") << "A|B|C" << 2 << QStringList{"A", "B"};
    QTest::newRow("names kept as sent") << " Cz |O1" << 2 << QStringList{" Cz ", "O1"};
    QTest::newRow("no channels") << "A|B" << 0 << QStringList{};
}

void TestRQDataController::channelNames()
{
    QFETCH(QString, names);
    QFETCH(int, count);
    QFETCH(QStringList, labels);

    RQDataController controller;
    QVERIFY(controller.setDataInfo(16, 10, count, 250, 24, 0.5, names));
    QStringList actual;
    for (const ChannelInfo& channel : controller.deviceInfo().channels)
        actual.append(channel.label);
    QCOMPARE(actual, labels);
}

void TestRQDataController::channelDescription()
{
    RQDataController controller;
    // Two names for eight channels: the loop below shows that named and numbered channels get the
    // same type, unit, rate and filter values.
    QVERIFY(controller.setDataInfo(16, 10, 8, 250, 24, 0.5, QStringLiteral("A|B")));
    const DeviceInfo& info = controller.deviceInfo();
    QCOMPARE(info.dataType, 2);
    QCOMPARE(info.adsChannelCount, 8);
    QCOMPARE(info.adsSampleRate, 250);
    QCOMPARE(info.imuChannelCount, 0);
    QCOMPARE(info.channels.size(), 8);
    for (const ChannelInfo& channel : info.channels) {
        QCOMPARE(channel.type, 2);
        QCOMPARE(channel.unit, QStringLiteral("uV"));
        QCOMPARE(channel.sampleRate, 250);
        QCOMPARE(channel.notch, 50.0);
        QCOMPARE(channel.highpass, 0.1);
        QCOMPARE(channel.lowpass, -1.0);
    }
}

void TestRQDataController::reconfigureKeepsCounters()
{
    RQDataController controller;
    BridgeRecorder recorder(controller);
    QVERIFY(controller.setDataInfo(16, 2, 1, 250, 8, 1.0, QStringLiteral("A")));
    controller.onNativeData(payloadOf(makePacket(0x10, 1, QByteArray::fromHex("0102"))));
    controller.onNativeData(payloadOf(makePacket(0x10, 2, QByteArray::fromHex("0304"))));

    // A new description replaces the old one and its channel list, the counters go on.
    QVERIFY(controller.setDataInfo(16, 3, 2, 500, 8, 2.0, QString()));
    QCOMPARE(controller.deviceInfo().channels.size(), 2);
    QCOMPARE(controller.deviceInfo().channels.first().label, QStringLiteral("Channel_1"));
    controller.onNativeData(payloadOf(makePacket(0x10, 3, QByteArray::fromHex("010203040506"))));
    QCOMPARE(recorder.lines(),
             (QStringList{"0: 1", "4: 2", "8: 3", "12: 4", "12: 2 4", "14: 6 8", "16: 10 12"}));
}

void TestRQDataController::payloadText_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("samples");

    const QString plain = payloadOf(makePacket(0x10, 1, QByteArray::fromHex("0102")));
    QTest::newRow("plain") << plain << 2;
    // The text is cut after two characters, inside a Base64 group of four. Padding and line breaks
    // there must neither end the decoding nor shift the characters that follow.
    QTest::newRow("line breaks and padding inside")
        << plain.left(2) + QStringLiteral("=\r\n=") + plain.mid(2) << 2;
    // If these were read as the URL forms of + and /, the leading two would shift all bits after
    // them and spoil the packet.
    QTest::newRow("URL alphabet characters skipped")
        << QStringLiteral("-_") + plain + QStringLiteral("_") << 2;
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("no Base64 character") << QStringLiteral("?!= ") << 0;
    // The packet itself is well formed, but its type code is not the configured 16, which is 0x10.
    QTest::newRow("type code 0x11") << payloadOf(makePacket(0x11, 1, QByteArray::fromHex("0102")))
                                    << 0;
}

void TestRQDataController::payloadText()
{
    QFETCH(QString, payload);
    QFETCH(int, samples);

    RQDataController controller;
    BridgeRecorder recorder(controller);
    QVERIFY(controller.setDataInfo(16, 2, 1, 250, 8, 1.0, QString()));
    controller.onNativeData(payload);
    // Emissions are counted per sample, so one good packet gives 2.
    QCOMPARE(recorder.emissions.size(), samples);
}

// Runs with a QCoreApplication and without a GUI.
QTEST_GUILESS_MAIN(TestRQDataController)
#include "tst_rqdatacontroller.moc"
