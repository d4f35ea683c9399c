// CPU cost of the device monitor while 64 channels at 1 kHz stream into the collector, on the
// offscreen platform. Modes, measured in turn within each run:
//   floor         the collector fed, no monitor at all
//   hidden        the monitor view built and fed, but hidden
//   shown         the monitor view shown (device table and live trace)
//   trace         the live trace widget alone, polled like the view polls it
//   naive trace   the reference: every tick copies the whole decimated window and draws
//                 every channel again with QPainter polylines
// Prints CPU milliseconds per second of the whole process (1000 = one core) per mode, the
// median and range over the runs, and each mode's cost above the floor. Checks nothing.
//   taskset -c 1 bench_monitor [--runs 3] [--seconds 4] [--devices 1]
#include "monitor/syntheticfeed.h"
#include "ui/devicemonitorview.h"
#include "ui/tracewidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace {

const QSize monitorSize(963, 430);
const QSize traceSize(963, 300);

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void runEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The straightforward trace a competent first version would have: a timer fetches the whole
// window of decimated columns and the paint draws every channel's envelope as a polyline.
class NaiveTrace : public QWidget
{
public:
    NaiveTrace(DeviceMonitorSource& source, quint64 id) : m_source(source), m_id(id)
    {
        m_timer.setInterval(DeviceMonitorView::tickMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this]() {
            m_view = m_source.trace(m_id, 0, width() - TraceWidget::minLabelWidth);
            update();
        });
        m_timer.start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        const int channels = m_view.channels;
        const int columns = m_view.columnCount();
        if (channels == 0 || columns == 0)
            return;
        const double band = double(height()) / channels;
        QVector<QPointF> points(2 * columns);
        painter.setPen(QColor(20, 60, 140));
        for (int c = 0; c < channels; ++c) {
            float low = std::numeric_limits<float>::max();
            float high = std::numeric_limits<float>::lowest();
            for (int i = 0; i < columns; ++i) {
                low = std::min(low, m_view.low.at(i * channels + c));
                high = std::max(high, m_view.high.at(i * channels + c));
            }
            const double scale = high > low ? (band - 2) / double(high - low) : 0.0;
            const double bottom = (c + 1) * band - 1;
            for (int i = 0; i < columns; ++i) {
                const double x = TraceWidget::minLabelWidth + i;
                points[2 * i] = QPointF(x, bottom - (m_view.low.at(i * channels + c) - low) * scale);
                points[2 * i + 1] =
                    QPointF(x, bottom - (m_view.high.at(i * channels + c) - low) * scale);
            }
            painter.drawPolyline(points.constData(), points.size());
        }
    }

private:
    DeviceMonitorSource& m_source;
    quint64 m_id;
    QTimer m_timer;
    TraceView m_view;
};

struct Sample {
    double cpuPerSecond;
    double paintsPerSecond;
};

Sample measure(const char* mode, DeviceStatsRegistry& registry, quint64 id, int seconds)
{
    std::unique_ptr<QWidget> widget;
    PaintCounter counter;
    QTimer poll; // drives the bare trace widget like the monitor view drives its own
    const std::string name(mode);
    if (name == "hidden" || name == "shown") {
        auto* view = new DeviceMonitorView;
        view->resize(monitorSize);
        view->setSource(&registry);
        view->trace()->installEventFilter(&counter);
        widget.reset(view);
    } else if (name == "trace") {
        auto* trace = new TraceWidget;
        trace->resize(traceSize);
        trace->installEventFilter(&counter);
        QObject::connect(&poll, &QTimer::timeout, trace, [trace, &registry, id]() {
            trace->append(registry.trace(id, trace->nextColumn(), trace->plotColumns()));
        });
        poll.start(DeviceMonitorView::tickMs);
        widget.reset(trace);
    } else if (name == "naive trace") {
        auto* naive = new NaiveTrace(registry, id);
        naive->resize(traceSize);
        naive->installEventFilter(&counter);
        widget.reset(naive);
    }
    if (widget && name != "hidden")
        widget->show();
    runEvents(1000); // settle: first full draws, timers running
    counter.paints = 0;
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuMs();
    runEvents(seconds * 1000);
    const double cpu = cpuMs() - cpuStart;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    return {cpu / elapsed, counter.paints / elapsed};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&args](const char* name, int fallback) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
    };
    const int runs = option("--runs", 3);
    const int seconds = option("--seconds", 4);
    const int deviceCount = option("--devices", 1);

    DeviceStatsRegistry registry;
    std::vector<SyntheticDevice> devices;
    for (int i = 0; i < deviceCount; ++i) {
        devices.push_back({QStringLiteral("RQ_2026121600000%1").arg(i), QStringLiteral("RQ64"),
                           QStringLiteral("S%1").arg(i), 64, 1000, 10, {}});
    }
    SyntheticFeedThread feed(registry, devices);
    const quint64 id = feed.feed()->stats(0)->id();

    const char* modes[] = {"floor", "hidden", "shown", "trace", "naive trace"};
    std::map<std::string, std::vector<double>> cpu;
    std::map<std::string, std::vector<double>> paints;
    std::printf("%d device(s) x 64 channels x 1 kHz, packets of 10; %d runs of %d s per mode\n",
                deviceCount, runs, seconds);
    for (int run = 0; run < runs; ++run) {
        for (const char* mode : modes) {
            const Sample sample = measure(mode, registry, id, seconds);
            cpu[mode].push_back(sample.cpuPerSecond);
            paints[mode].push_back(sample.paintsPerSecond);
            std::printf("run %d %-12s %7.2f ms CPU/s  %5.1f paints/s\n", run + 1, mode,
                        sample.cpuPerSecond, sample.paintsPerSecond);
            std::fflush(stdout);
        }
    }
    const double floor = median(cpu["floor"]);
    std::printf("\n%-12s %10s %17s %14s %9s\n", "mode", "median", "range", "above floor",
                "paints/s");
    for (const char* mode : modes) {
        const auto& values = cpu[mode];
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        std::printf("%-12s %7.2f ms %7.2f..%7.2f ms %8.2f ms (%5.2f %% of a core) %6.1f\n",
                    mode, median(values), *low, *high, median(values) - floor,
                    (median(values) - floor) / 10.0, median(paints[mode]));
    }
    const double trace = median(cpu["trace"]) - floor;
    const double naive = median(cpu["naive trace"]) - floor;
    std::printf("\ntrace / naive trace cost above floor: %.2f\n", naive > 0 ? trace / naive : 0.0);
    return 0;
}
