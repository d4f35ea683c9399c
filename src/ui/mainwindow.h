#pragma once

#include <QMainWindow>
#include <QModelIndex>
#include <QString>
#include <QStringList>

class DeviceMonitorSource;
class MainWindowForm;
class QStandardItemModel;
class WebSocketServer;

// The hub's only window: addresses, connection URL and QR code, server status, the rolling
// relay log, the application list and the test panel. Created by main in the GUI thread; other
// threads reach it only through its three signals (via WindowLink), delivered queued.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    WebSocketServer* server() const { return m_server; }
    // Where the device monitor reads its figures; not owned, null to show nothing.
    void setDeviceMonitorSource(DeviceMonitorSource* source);

Q_SIGNALS:
    void _sendMessage(const QString& text);
    void _updateAppList(const QStringList& appIds);
    void _broardCastMessage(const QString& appId, const QString& type, const QString& text);

public Q_SLOTS:
    void on_sendMessage(const QString& text);
    void on_updateAppList(const QStringList& appIds);
    void on_broardCastMessage(const QString& appId, const QString& type, const QString& text);
    void showClick(const QModelIndex& index);
    void appListClick(const QModelIndex& index);
    void on_start_server_clicked();
    void on_clear_log_clicked();
    void on_test_clicked();

private:
    void scanAddresses();
    void setQrUrl(const QString& url);
    QString currentText(const class QListView* view) const;

    MainWindowForm* ui;
    int logCount = 0;
    QStandardItemModel* m_addressModel = nullptr;
    QStandardItemModel* m_appModel = nullptr;
    QStringList m_addresses;
    WebSocketServer* m_server = nullptr;
};

// The one main window, set in its constructor before any other thread exists; never cleared.
extern MainWindow* g_mainWindow;
