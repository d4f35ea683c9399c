#include "base/exedir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Stands in for GetModuleFileNameW with a path of its own: a path that does not fit is cut to
// capacity - 1 units and a null, and the answer is capacity, as Windows does.
struct FakeModuleName {
    std::u16string path;
    QList<qsizetype> asked;

    qsizetype operator()(char16_t* buffer, qsizetype capacity)
    {
        asked << capacity;
        const qsizetype length = qsizetype(path.size());
        const qsizetype written = qMin(length, capacity - 1);
        std::copy(path.begin(), path.begin() + written, buffer);
        buffer[written] = u'\0';
        return length >= capacity ? capacity : length;
    }
};

// A path of length units: "C:\" then folders of nine letters and a backslash, then a file
// name filling the rest.
std::u16string pathOfLength(qsizetype length)
{
    std::u16string path = u"C:\\";
    while (qsizetype(path.size()) + 10 < length)
        path += u"abcdefghi\\";
    while (qsizetype(path.size()) < length)
        path += u'x';
    return path;
}

} // namespace

class TestExeDir : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void growsUntilThePathFits_data();
    void growsUntilThePathFits();
    void failureAndEndlessCuttingGiveNothing();
    void folderOfWindowsPath_data();
    void folderOfWindowsPath();
    void thisExecutablesFolder();
    void fileOfAnAddress();
    void folderDeeperThanTheClassicLimit_data();
    void folderDeeperThanTheClassicLimit();
};

void TestExeDir::growsUntilThePathFits_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<qsizetype>>("asked");

    QTest::newRow("short") << 40 << QList<qsizetype>{260};
    QTest::newRow("one unit below the classic limit") << 259 << QList<qsizetype>{260};
    // 260 units and the null do not fit into 260.
    QTest::newRow("at the classic limit") << 260 << QList<qsizetype>{260, 520};
    QTest::newRow("just over it") << 261 << QList<qsizetype>{260, 520};
    QTest::newRow("a deep folder") << 1500 << QList<qsizetype>{260, 520, 1040, 2080};
    QTest::newRow("the longest path there is")
        << 32767 << QList<qsizetype>{260, 520, 1040, 2080, 4160, 8320, 16640, 33280};
}

void TestExeDir::growsUntilThePathFits()
{
    QFETCH(int, length);
    QFETCH(QList<qsizetype>, asked);

    FakeModuleName fake{pathOfLength(length), {}};
    const QString path = readGrowingPath(std::ref(fake));
    QCOMPARE(path.size(), qsizetype(length));
    QCOMPARE(path, QString::fromStdU16String(fake.path));
    QCOMPARE(fake.asked, asked);
}

void TestExeDir::failureAndEndlessCuttingGiveNothing()
{
    int calls = 0;
    QVERIFY(readGrowingPath([&calls](char16_t*, qsizetype) { return ++calls, qsizetype(0); })
                .isNull());
    QCOMPARE(calls, 1);

    // Longer than any path Windows has: never fits, and the asking ends.
    FakeModuleName fake{pathOfLength(40000), {}};
    QVERIFY(readGrowingPath(std::ref(fake)).isNull());
    QCOMPARE(fake.asked.last(), qsizetype(33280));
}

void TestExeDir::folderOfWindowsPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("folder");

    QTest::newRow("drive") << R"(C:\Program Files\KZM\KZM_BCI_TOOLS.exe)"
                           << R"(C:\Program Files\KZM)";
    QTest::newRow("drive root") << R"(D:\KZM_BCI_TOOLS.exe)" << "D:";
    QTest::newRow("network share") << R"(\\lab-pc\tools\hub\KZM_BCI_TOOLS.exe)"
                                   << R"(\\lab-pc\tools\hub)";
    QTest::newRow("long form") << R"(\\?\C:\deep\hub\KZM_BCI_TOOLS.exe)" << R"(C:\deep\hub)";
    QTest::newRow("long form of a share") << R"(\\?\UNC\lab-pc\tools\KZM_BCI_TOOLS.exe)"
                                          << R"(\\lab-pc\tools)";
    QTest::newRow("spaces and letters beyond ASCII")
        << QString::fromUtf8(R"(C:\Users\Zoë\Лаборатория 2\KZM_BCI_TOOLS.exe)")
        << QString::fromUtf8(R"(C:\Users\Zoë\Лаборатория 2)");
    QTest::newRow("no backslash") << "KZM_BCI_TOOLS.exe" << QString();
    QTest::newRow("nothing") << QString() << QString();
}

void TestExeDir::folderOfWindowsPath()
{
    QFETCH(QString, path);
    QFETCH(QString, folder);
    QCOMPARE(::folderOfWindowsPath(path), folder);
}

void TestExeDir::thisExecutablesFolder()
{
    const QString folder = getExeDir();
    QVERIFY(!folder.isEmpty());
    QVERIFY(!folder.endsWith(QDir::separator()));
    QCOMPARE(QDir::fromNativeSeparators(folder), QCoreApplication::applicationDirPath());
}

// The executable or library a function lies in: this runner, and Qt's core library.
void TestExeDir::fileOfAnAddress()
{
    const QString runner = fileOfAddress(reinterpret_cast<const void*>(&pathOfLength));
    QCOMPARE(QFileInfo(runner).canonicalFilePath(),
             QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    const QString qtCore = fileOfAddress(reinterpret_cast<const void*>(&qVersion));
    QVERIFY2(QFileInfo(qtCore).fileName().contains(QLatin1String("Qt6Core")), qPrintable(qtCore));
    QVERIFY(QFileInfo(qtCore).isFile());
    QVERIFY(fileOfAddress(nullptr).isEmpty());
}

void TestExeDir::folderDeeperThanTheClassicLimit_data()
{
    QTest::addColumn<int>("depth");
    QTest::newRow("beside the runner's temporary folder") << 0;
    // Twenty folders of 20 characters: the executable's path is far longer than 260.
    QTest::newRow("deeper than 260 characters") << 20;
}

// A copy of a small program that prints what getExeDir() finds, run from a folder of its own.
void TestExeDir::folderDeeperThanTheClassicLimit()
{
    QFETCH(int, depth);

    const QString suffix = QFileInfo(QCoreApplication::applicationFilePath()).suffix();
    QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/kzm_exedir_probe");
    if (!suffix.isEmpty())
        probe += QLatin1Char('.') + suffix;
    QVERIFY2(QFileInfo::exists(probe), qPrintable(probe));

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QString folder = QFileInfo(root.path()).canonicalFilePath()
        + QString::fromUtf8("/h\u00fcb with spaces");
    for (int i = 0; i < depth; ++i)
        folder += QStringLiteral("/folder-%1-abcdefghij").arg(i, 2, 10, QLatin1Char('0'));
    QVERIFY(QDir().mkpath(folder));
    const QString copy = folder + QLatin1Char('/') + QFileInfo(probe).fileName();
    QVERIFY(QFile::copy(probe, copy));
    if (depth > 0)
        QVERIFY2(QDir::toNativeSeparators(copy).size() > 260, qPrintable(copy));

    QProcess process;
    process.start(copy, {});
    const bool finished = process.waitForFinished(60000);
    // A Windows program starts no program from a path that long (Wine's neither), though the
    // hub can be started there by a shell that can (Wine from Linux, a long-path-aware
    // launcher); the growing buffer itself is tested above.
    if (!finished && process.error() == QProcess::FailedToStart && depth > 0
        && QDir::separator() == QLatin1Char('\\'))
        QSKIP("Windows starts no program from a path longer than 260 characters");
    QVERIFY2(finished, qPrintable(process.errorString()));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QDir::toNativeSeparators(folder));
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestExeDir)
#include "tst_exedir.moc"
