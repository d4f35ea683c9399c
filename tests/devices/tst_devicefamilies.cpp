// The family table and what each family decodes differently: its packet layout and value
// form, its channel kind and labels, its fixed packet size. Adding a family is a row in the
// table and its rows here (layout_data).
#include "bridgerecorder.h"
#include "devices/bytereaders.h"

#include <QSet>
#include <QtTest>

// tableRowsDecode() walks the whole table and so covers a new row by itself, while the other
// functions name their families and hold literal results. The first shows that a row's settings
// reach the decoder, the others that the arithmetic and the labels come out right.
class TestDeviceFamilies : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tableRowsDecode();
    void layout_data();
    void layout();
    void labels_data();
    void labels();
    void channelDescription_data();
    void channelDescription();
    void fixedPacketSizes_data();
    void fixedPacketSizes();
};

// Every row: found by its name and no other, and a controller made with it takes a description
// in the row's layout and decodes a packet built for it, reading values in the row's form; a
// packet one byte short or of another type code is dropped.
void TestDeviceFamilies::tableRowsDecode()
{
    QSet<QString> names;
    QSet<qint32> typeCodes;
    for (const DeviceFamily& row : deviceFamilies()) {
        const QString name = QLatin1String(row.name);
        QVERIFY2(!names.contains(name), row.name);
        QVERIFY2(!typeCodes.contains(row.typeCode), row.name);
        names.insert(name);
        typeCodes.insert(row.typeCode);
        // Compares addresses: the lookup must return the table's own row, not an equal copy or
        // another row.
        QCOMPARE(findDeviceFamily(name), &row);

        // A fixed row brings its own width, value count and scale, and the description has to
        // agree with them. For other rows 16 bits are used, the width at which the value form
        // makes a difference.
        const bool fixed = row.description == DescriptionForm::FixedPacket;
        const int channels = 3;
        const int bits = fixed ? row.fixedBitsPerValue : 16;
        // Whole samples only: 64 values over 3 channels give 21 samples, and the value left over
        // is not part of the packet.
        const int samplesPerPacket = fixed ? row.fixedValuesPerPacket / channels : 4;
        const double scale = fixed ? row.fixedScale : 0.5;
        DataController controller(row);
        BridgeRecorder recorder(controller, channels);
        // Two names for three channels: the first label is "A" only if the row uses names, and
        // "Channel_1" otherwise.
        controller.setDataInfo(row.typeCode, samplesPerPacket, channels, 250, bits, scale,
                               QStringLiteral("A|B"));
        QCOMPARE(controller.deviceInfo().dataType, row.channelKind);
        QCOMPARE(controller.deviceInfo().channels.size(), channels);
        QCOMPARE(controller.deviceInfo().channels.first().label,
                 row.namedChannels ? QStringLiteral("A") : QStringLiteral("Channel_1"));

        const int valueBytes = bytesPerValue(bits);
        QByteArray samples;
        // The step 37 is odd, so the byte pattern repeats only after 256 bytes. It starts 35, 5A,
        // 7F, A4 and thus mixes bytes with and without the top bit, which gives both signs.
        for (int i = 0; i < samplesPerPacket * channels * valueBytes; ++i)
            samples.append(char(0x35 + i * 37));
        const QByteArray packet = makePacket(quint8(row.typeCode), 1, samples);
        QByteArray foreign = packet;
        // The first byte of a packet is its type code, so this copy differs in nothing else.
        foreign[0] = char(row.typeCode + 1);
        controller.onNativeData(payloadOf(foreign));
        controller.onNativeData(payloadOf(packet.chopped(1)));
        QVERIFY2(recorder.emissions.isEmpty(), row.name);
        controller.onNativeData(payloadOf(packet));
        // The two dropped packets carried the same number 1. Had either been counted, this one
        // would be a repeat and yield nothing.
        QCOMPARE(recorder.emissions.size(), samplesPerPacket);
        const auto* bytes = reinterpret_cast<const uchar*>(samples.constData());
        for (int k = 0; k < samplesPerPacket; ++k) {
            QVector<double> expected;
            // Samples are stored one after the other with their channels side by side: sample 1,
            // channel 2 of 3 at 2 bytes starts at byte (1 * 3 + 2) * 2 = 10. The detour through
            // float repeats the decoder's rounding to single precision; without it a scaled value
            // could differ in its last digits.
            for (int c = 0; c < channels; ++c)
                expected.append(double(float(physicalValue(
                    readRawValue(bytes + (k * channels + c) * valueBytes, bits, row.value16),
                    scale))));
            QCOMPARE(recorder.emissions.at(k).values, expected);
        }
    }
}

void TestDeviceFamilies::layout_data()
{
    QTest::addColumn<QByteArray>("family");
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QByteArray>("samples");
    QTest::addColumn<QVector<double>>("expected");

    // RQ: 8-, 16- (two's complement) or 24-bit (offset binary) values.
    QTest::newRow("RQ: 24 bit 80 00 00, 00 00 00, FF FF FF")
        << QByteArray("RQ") << 24 << 0.5 << QByteArray::fromHex("800000000000FFFFFF")
        << QVector<double>{0.0, -4194304.0, 4194303.5};
    // Offset binary, high byte first: the value is the unsigned number minus 0x800000, so 00 00 00
    // is the minimum, FF FF FF the maximum and 80 00 01 is 1.
    QTest::newRow("RQ: 24 bit at scale 1")
        << QByteArray("RQ") << 24 << 1.0 << QByteArray::fromHex("000000FFFFFF800001")
        << QVector<double>{-8388608.0, 8388607.0, 1.0};
    // Low byte first: 01 80 is 0x8001 = -32767, halved to -16383.5, and 34 12 is 0x1234 = 4660,
    // halved to 2330.
    QTest::newRow("RQ: 16 bit 01 80")
        << QByteArray("RQ") << 16 << 0.5 << QByteArray::fromHex("0180FF7F3412")
        << QVector<double>{-16383.5, 16383.5, 2330.0};
    // The bytes 13 00 are 19 here but 8 in the compressed form, so this row fails if the two forms
    // are mixed up.
    QTest::newRow("RQ: 16 bit is plain two's complement")
        << QByteArray("RQ") << 16 << 1.0 << QByteArray::fromHex("13000F80F0FF")
        << QVector<double>{19.0, -32753.0, -16.0};
    QTest::newRow("RQ: 8 bit FF") << QByteArray("RQ") << 8 << 2.0
                                  << QByteArray::fromHex("FF7F80")
                                  << QVector<double>{-2.0, 254.0, -256.0};
    // An unsupported width takes no bytes from the packet, so a bare header is long enough and
    // each channel reads 0.
    QTest::newRow("RQ: width 12 reads nothing") << QByteArray("RQ") << 12 << 1.0 << QByteArray()
                                                << QVector<double>{0.0, 0.0, 0.0};
    // 3 x 0.1 is rounded to the nearest float and then widened, hence 0.30000001192092896 and not
    // 0.3.
    QTest::newRow("RQ: rounded to single precision")
        << QByteArray("RQ") << 24 << 0.1 << QByteArray::fromHex("800003800001800000")
        << QVector<double>{0.30000001192092896, 0.10000000149011612, 0.0};

    // KZRT: compressed 16-bit values; other widths read as RQ's.
    QTest::newRow("KZRT: 13 00, 21 00, F0 FF")
        << QByteArray("KZRT") << 16 << 1.0 << QByteArray::fromHex("13002100F0FF")
        << QVector<double>{8.0, 4.0, -1.0};
    // The extremes of the compressed form, mantissa times 2 to the exponent: 0x7FFF is 2047 x
    // 32768 = 67076096 and 0x800F is -2048 x 32768 = -67108864. The mantissa is signed, the
    // exponent is not.
    QTest::newRow("KZRT: FF 7F, 0F 80, 00 00")
        << QByteArray("KZRT") << 16 << 1.0 << QByteArray::fromHex("FF7F0F800000")
        << QVector<double>{67076096.0, -67108864.0, 0.0};
    // The scale applies after the expansion: 0x0013 is mantissa 1, exponent 3, so 8, and then 4.0.
    QTest::newRow("KZRT: scale applies")
        << QByteArray("KZRT") << 16 << 0.5 << QByteArray::fromHex("13002100F0FF")
        << QVector<double>{4.0, 2.0, -0.5};
    QTest::newRow("KZRT: 24 bit as RQ")
        << QByteArray("KZRT") << 24 << 1.0 << QByteArray::fromHex("800000000000FFFFFF")
        << QVector<double>{0.0, -8388608.0, 8388607.0};
    QTest::newRow("KZRT: 8 bit as RQ") << QByteArray("KZRT") << 8 << 1.0
                                       << QByteArray::fromHex("FF7F80")
                                       << QVector<double>{-1.0, 127.0, -128.0};
    QTest::newRow("KZRT: width 12 reads nothing")
        << QByteArray("KZRT") << 12 << 1.0 << QByteArray() << QVector<double>{0.0, 0.0, 0.0};
}

void TestDeviceFamilies::layout()
{
    QFETCH(QByteArray, family);
    QFETCH(int, bits);
    QFETCH(double, scale);
    QFETCH(QByteArray, samples);
    QFETCH(QVector<double>, expected);

    const DeviceFamily& row = familyNamed(family.constData());
    DataController controller(row);
    BridgeRecorder recorder(controller);
    // One sample per packet with as many channels as expected values, so a row's numbers all
    // arrive in a single emission.
    controller.setDataInfo(row.typeCode, 1, expected.size(), 250, bits, scale, QString());
    controller.onNativeData(payloadOf(makePacket(quint8(row.typeCode), 1, samples)));
    QCOMPARE(recorder.emissions.size(), 1);
    QCOMPARE(recorder.emissions.first().values, expected);

    // The same packet one byte short is dropped whole.
    if (!samples.isEmpty()) {
        recorder.emissions.clear();
        // Number 2 is the regular successor of packet 1, so only its length can be the reason for
        // the drop. Rows without sample bytes have nothing to cut and skip this step.
        controller.onNativeData(payloadOf(makePacket(quint8(row.typeCode), 2, samples.chopped(1))));
        QVERIFY(recorder.emissions.isEmpty());
    }
}

void TestDeviceFamilies::labels_data()
{
    QTest::addColumn<QByteArray>("family");
    QTest::addColumn<QString>("names");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("labels");

    // The fallback labels count from 1 and are not padded. They serve both the case without names
    // and the family that ignores names.
    const QStringList numbered{"Channel_1", "Channel_2", "Channel_3", "Channel_4",
                               "Channel_5", "Channel_6", "Channel_7", "Channel_8",
                               "Channel_9", "Channel_10", "Channel_11", "Channel_12"};
    QTest::newRow("RQ: Fp1|Fp2 for four channels")
        << QByteArray("RQ") << "Fp1|Fp2" << 4
        << QStringList{"Fp1", "Fp2", "Channel_3", "Channel_4"};
    QTest::newRow("RQ: no names for twelve channels") << QByteArray("RQ") << "" << 12
                                                      << numbered;
    // An empty part still takes its place, so "C" stays on channel 3. Dropping it would move the
    // later names to the wrong channels.
    QTest::newRow("RQ: empty parts kept") << QByteArray("RQ") << "A||C" << 4
                                          << QStringList{"A", "", "C", "Channel_4"};
    QTest::newRow("RQ: trailing bar is an empty name") << QByteArray("RQ") << "A|" << 3
                                                       << QStringList{"A", "", "Channel_3"};
    // Names beyond the channel count are left out; the count alone decides the length of the list.
    QTest::newRow("RQ: more names than channels") << QByteArray("RQ") << "A|B|C" << 2
                                                  << QStringList{"A", "B"};
    QTest::newRow("RQ: names kept as sent") << QByteArray("RQ") << " Cz |O1" << 2
                                            << QStringList{" Cz ", "O1"};
    QTest::newRow("RQ: no channels") << QByteArray("RQ") << "A|B" << 0 << QStringList{};
    QTest::newRow("KZRT: names ignored") << QByteArray("KZRT") << "Fp1|Fp2" << 12 << numbered;
}

void TestDeviceFamilies::labels()
{
    QFETCH(QByteArray, family);
    QFETCH(QString, names);
    QFETCH(int, count);
    QFETCH(QStringList, labels);

    const DeviceFamily& row = familyNamed(family.constData());
    DataController controller(row);
    controller.setDataInfo(row.typeCode, 10, count, 250, 24, 0.5, names);
    QStringList actual;
    for (const ChannelInfo& channel : controller.deviceInfo().channels)
        actual.append(channel.label);
    QCOMPARE(actual, labels);
}

void TestDeviceFamilies::channelDescription_data()
{
    QTest::addColumn<QByteArray>("family");
    // The kinds are written as plain numbers, so a change to the numeric values of ChannelKind
    // shows up here.
    QTest::addColumn<int>("kind");
    QTest::newRow("RQ: EEG") << QByteArray("RQ") << 2;
    QTest::newRow("KZRT: EMG") << QByteArray("KZRT") << 5;
}

void TestDeviceFamilies::channelDescription()
{
    QFETCH(QByteArray, family);
    QFETCH(int, kind);

    const DeviceFamily& row = familyNamed(family.constData());
    DataController controller(row);
    controller.setDataInfo(row.typeCode, 10, 8, 250, 16, 1.0, QStringLiteral("A|B"));
    const DeviceInfo& info = controller.deviceInfo();
    QCOMPARE(info.dataType, kind);
    QCOMPARE(info.eegChannelCount, 8);
    QCOMPARE(info.eegSampleRate, 250);
    QCOMPARE(info.channels.size(), 8);
    // The settings are the same for both families; only the type follows the family. The rate is
    // the one from the description.
    for (const ChannelInfo& channel : info.channels) {
        QCOMPARE(channel.type, kind);
        QCOMPARE(channel.unit, QStringLiteral("uV"));
        QCOMPARE(channel.sampleRate, 250);
        QCOMPARE(channel.notch, 50.0);
        QCOMPARE(channel.highpass, 0.1);
        QCOMPARE(channel.lowpass, -1.0);
    }
}

void TestDeviceFamilies::fixedPacketSizes_data()
{
    QTest::addColumn<QByteArray>("family");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("packetSize");

    // Size is 3 header bytes plus 2 bytes per value. Eight channels hold 8 samples, so 3 + 128 =
    // 131; three channels hold only 21 whole samples, 63 values, so 3 + 126 = 129.
    QTest::newRow("KZRT: 8 channels, 8 samples") << QByteArray("KZRT") << 8 << 131;
    QTest::newRow("KZRT: 3 channels, 21 samples") << QByteArray("KZRT") << 3 << 129;
    QTest::newRow("KZRT: 1 channel, 64 samples") << QByteArray("KZRT") << 1 << 131;
    QTest::newRow("KZRT: 64 channels, 1 sample") << QByteArray("KZRT") << 64 << 131;
}

void TestDeviceFamilies::fixedPacketSizes()
{
    QFETCH(QByteArray, family);
    QFETCH(int, channels);
    QFETCH(int, packetSize);

    // The description the native data channel makes of this family's fixed packet.
    const DeviceFamily& row = familyNamed(family.constData());
    QCOMPARE(row.description, DescriptionForm::FixedPacket);
    QCOMPARE(row.fixedBitsPerValue, 16);
    const int samplesPerPacket = row.fixedValuesPerPacket / channels;
    DataController controller(row);
    BridgeRecorder recorder(controller);
    controller.setDataInfo(row.typeCode, samplesPerPacket, channels, 1000, row.fixedBitsPerValue,
                           row.fixedScale, QString());

    QByteArray samples;
    // The index goes into the high byte, so value i decodes to 1 + i * 16 and each position has a
    // value of its own. The index stays at 63 or below, which keeps the sign bit clear.
    for (int i = 0; i < samplesPerPacket * channels; ++i) {
        samples.append(char(0x10)); // mantissa 1, exponent 0
        samples.append(char(i));    // and i * 16 on top
    }
    const QByteArray packet = makePacket(quint8(row.typeCode), 1, samples);
    QCOMPARE(packet.size(), packetSize);

    controller.onNativeData(payloadOf(packet.chopped(1)));
    QVERIFY(recorder.emissions.isEmpty());
    controller.onNativeData(payloadOf(packet));
    QCOMPARE(recorder.emissions.size(), samplesPerPacket);
    const BridgeRecorder::Emission& last = recorder.emissions.last();
    // At 1000 Hz the step is 1 ms, so the time equals the sample index: 20 for the last of 21
    // samples.
    QCOMPARE(last.time, double(samplesPerPacket - 1));
    QCOMPARE(last.values.size(), channels);
    // The last value shows that the packet was read to its end: with 64 values it is 1 + 63 * 16 =
    // 1009, with 63 values 993.
    QCOMPARE(last.values.last(), double(1 + (samplesPerPacket * channels - 1) * 16));
}

QTEST_GUILESS_MAIN(TestDeviceFamilies)
#include "tst_devicefamilies.moc"
