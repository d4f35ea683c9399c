#include "base/processfigures.h"

#include <QtTest>

#include <vector>

// The status figures of this process, as the platform reports them (Linux and Windows both
// tell them).
class TestProcessFigures : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void figuresAreKnownAndCpuTimeOnlyGrows();
};

void TestProcessFigures::figuresAreKnownAndCpuTimeOnlyGrows()
{
    const ProcessFigures before = currentProcessFigures();
    QVERIFY(before.cpuSeconds >= 0.0);
    // Resident memory holds at least this test's own 64 MiB once they are touched.
    std::vector<char> touched(64 << 20, '\1');
    const ProcessFigures after = currentProcessFigures();
    QVERIFY(after.residentBytes >= qint64(touched.size()));
    QVERIFY(after.cpuSeconds >= before.cpuSeconds);
}

QTEST_GUILESS_MAIN(TestProcessFigures)
#include "tst_processfigures.moc"
