/*
 * Builds the main window's widgets in code, at fixed pixel positions inside one central widget,
 * and leaves the pointers in the form for MainWindow to connect and fill. setupUi runs once per
 * window, before any pointer is used. Each widget gets a Qt parent as it is created, so the
 * window's child tree deletes it and the form frees nothing. Menu bar, tool bar and status bar are
 * attached to the window itself, outside the fixed layout.
 */
#include "ui/mainwindowform.h"

#include "base/appinfo.h"
#include "ui/devicemonitorview.h"
#include "ui/recordingsview.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextBrowser>
#include <QToolBar>

namespace {

// Creates a child of parent with its object name and geometry set. The coordinates are relative to
// parent, and the parent owns the result. Widget needs a constructor that takes just the parent.
template <typename Widget>
Widget* place(QWidget* parent, const char* name, int x, int y, int width, int height)
{
    auto* widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, width, height);
    return widget;
}

void setPointSize(QWidget* widget, int points)
{
    // font() returns a copy, so the changed font has to be set back; family and weight stay as
    // they were.
    QFont font = widget->font();
    font.setPointSize(points);
    widget->setFont(font);
}

} // namespace

void MainWindowForm::setupUi(QMainWindow* window)
{
    // Taller than the original form by the device monitor and the recordings below it.
    window->resize(983, 940);
    window->setWindowTitle(QStringLiteral("%1 %2").arg(QLatin1String(AppInfo::productName),
                                                        QLatin1String(AppInfo::version)));

    // Created first because the widgets placed below are its children.
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    label = place<QLabel>(centralWidget, "label", 10, 120, 220, 220);
    label->setTextFormat(Qt::AutoText);

    url_label = place<QTextBrowser>(centralWidget, "url_label", 10, 10, 491, 101);
    setPointSize(url_label, 18);

    ip_list = place<QListView>(centralWidget, "ip_list", 240, 160, 251, 61);
    ip_list->setEditTriggers(QAbstractItemView::NoEditTriggers);

    label_2 = place<QLabel>(centralWidget, "label_2", 240, 120, 71, 21);
    setPointSize(label_2, 14);
    label_2->setText(QStringLiteral("Port:"));

    start_server = place<QPushButton>(centralWidget, "start_server", 240, 320, 41, 28);
    start_server->setEnabled(false);
    start_server->setText(QStringLiteral("Start"));

    server_status = place<QLabel>(centralWidget, "server_status", 290, 320, 191, 31);
    setPointSize(server_status, 10);
    server_status->setWordWrap(true);

    port = place<QSpinBox>(centralWidget, "port", 330, 120, 141, 25);
    // A disabled box takes no typing, but setValue still works on it, so the constructor of
    // MainWindow can put its port here.
    port->setEnabled(false);
    // Family and size change together here, which setPointSize cannot do.
    QFont portFont = port->font();
    portFont.setFamily(QStringLiteral("Arial"));
    portFont.setPointSize(16);
    port->setFont(portFont);
    // The range goes before the value: a spin box starts with a maximum of 99 and would cut a
    // larger port down to that.
    port->setMinimum(1);
    port->setMaximum(65535);
    port->setValue(AppInfo::serverPort);

    log_view = place<QTextBrowser>(centralWidget, "log_view", 510, 0, 461, 311);
    setPointSize(log_view, 10);

    clear_log = place<QPushButton>(centralWidget, "clear_log", 510, 320, 91, 28);
    clear_log->setText(QStringLiteral("Clear Log"));

    test = place<QPushButton>(centralWidget, "test", 912, 320, 61, 28);
    test->setText(QStringLiteral("Test"));

    testText = place<QLineEdit>(centralWidget, "testText", 710, 320, 181, 31);
    app_list = place<QListView>(centralWidget, "app_list", 240, 230, 251, 81);
    // Every entry is one line of text; without this the view lays out each entry's text to
    // size it, which with thousands of applications keeps the GUI thread busy for seconds.
    app_list->setUniformItemSizes(true);
    testType = place<QLineEdit>(centralWidget, "testType", 610, 320, 91, 31);
    // The two views are stacked by hand: this one ends at y = 790 and the recordings start at 795
    // and end at 875. A change of height here has to move the one below.
    device_monitor = place<DeviceMonitorView>(centralWidget, "device_monitor", 10, 360, 963, 430);
    recordings = place<RecordingsView>(centralWidget, "recordings", 10, 795, 963, 80);

    window->setCentralWidget(centralWidget);

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(0, 0, 983, 25);
    window->setMenuBar(menuBar);

    mainToolBar = new QToolBar(window);
    mainToolBar->setObjectName(QStringLiteral("mainToolBar"));
    window->addToolBar(Qt::TopToolBarArea, mainToolBar);

    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    window->setStatusBar(statusBar);

    access_status = new QLabel(statusBar);
    access_status->setObjectName(QStringLiteral("access_status"));
    // Stretch 1 gives the text the spare width. The button is added as a permanent widget, so it
    // stays at the right end and temporary status messages do not cover it.
    statusBar->addWidget(access_status, 1);
    new_token = new QPushButton(statusBar);
    new_token->setObjectName(QStringLiteral("new_token"));
    new_token->setText(QStringLiteral("New token"));
    // Stays disabled until showAccess finds a token in effect and no access error.
    new_token->setEnabled(false);
    statusBar->addPermanentWidget(new_token);
}
