#pragma once

class DeviceMonitorView;
class QLabel;
class QLineEdit;
class QListView;
class QMainWindow;
class QMenuBar;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTextBrowser;
class QToolBar;
class QWidget;
class RecordingsView;

// The widgets of the main window, laid out at fixed positions. Owned by MainWindow (GUI
// thread); the widgets themselves are children of the window.
class MainWindowForm
{
public:
    void setupUi(QMainWindow* window);

    QWidget* centralWidget = nullptr;
    QLabel* label = nullptr;          // QR code picture
    QTextBrowser* url_label = nullptr;
    QListView* ip_list = nullptr;
    QLabel* label_2 = nullptr;
    QPushButton* start_server = nullptr;
    QLabel* server_status = nullptr;
    QSpinBox* port = nullptr;
    QTextBrowser* log_view = nullptr;
    QPushButton* clear_log = nullptr;
    QPushButton* test = nullptr;
    QLineEdit* testText = nullptr;
    QListView* app_list = nullptr;
    QLineEdit* testType = nullptr;
    DeviceMonitorView* device_monitor = nullptr; // device table and live trace
    RecordingsView* recordings = nullptr;        // the open recordings
    QLabel* access_status = nullptr;  // in the status bar: pairing token and TLS on or off
    QPushButton* new_token = nullptr; // in the status bar
    QMenuBar* menuBar = nullptr;
    QToolBar* mainToolBar = nullptr;
    QStatusBar* statusBar = nullptr;
};
