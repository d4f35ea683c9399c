// Shows the main window with two synthetic devices streaming into the device monitor, the
// second of which loses a packet; for looking at the monitor and taking screenshots.
//   monitor_demo [--seconds N] [--leave-after S]
// quits after N seconds (default: runs until closed); the second device leaves after S seconds.
#include "monitor/syntheticfeed.h"
#include "ui/devicemonitorview.h"
#include "ui/devicetablemodel.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QTableView>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&args](const char* name) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : -1;
    };

    DeviceStatsRegistry registry;
    std::vector<SyntheticDevice> devices(2);
    devices[0] = {QStringLiteral("RQ_20261216054501"), QStringLiteral("RQ8"),
                  QStringLiteral("A0C3"), 8, 250, 10, {}};
    devices[1] = {QStringLiteral("KZRT_20261216054503"), QStringLiteral("KZ16"),
                  QStringLiteral("B7F1"), 16, 1000, 10, {300}};
    SyntheticFeedThread feed(registry, devices);
    // A recorder on the first device's EEG stream.
    feed.feed()->stats(0)->setConsumer(
        QStringLiteral("EEG-RQ_20261216054501-RQ8-A0C3"), true);

    MainWindow window;
    window.setDeviceMonitorSource(&registry);
    window.show();
    auto* monitor = window.findChild<DeviceMonitorView*>(QStringLiteral("device_monitor"));
    // Show the trace of the device that loses a packet.
    QTimer::singleShot(300, monitor, [monitor]() {
        monitor->table()->setCurrentIndex(monitor->model()->index(1, 0));
    });
    const int leaveAfter = option("--leave-after");
    if (leaveAfter >= 0) {
        QTimer::singleShot(leaveAfter * 1000, &window, [&registry, &feed]() {
            feed.feed()->leave(1);
            registry.retire(feed.feed()->stats(1), monitorClockMs());
        });
    }
    const int seconds = option("--seconds");
    if (seconds > 0)
        QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    const int code = app.exec();
    return code;
}
