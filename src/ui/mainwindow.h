#pragma once

#include "base/appinfo.h"
#include "base/pairingtoken.h"

#include <QMainWindow>
#include <QModelIndex>
#include <QString>
#include <QStringList>

class DeviceMonitorSource;
class MainWindowForm;
class QStandardItemModel;
class RecordingBoard;

// The hub's only window: addresses, connection URL and QR code, server status, the rolling
// relay log, the application list and the test panel. Created by main in the GUI thread and
// wired there to the relay: log lines, the application list and the start outcome come in
// through its slots (queued from the relay thread); start requests and broadcasts go out as
// its signals. It knows nothing of the relay's classes.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // port: where the relay listens; the port box, the URL and start requests show it.
    explicit MainWindow(QWidget* parent = nullptr, int port = AppInfo::serverPort);
    ~MainWindow() override;

    // Presses Start when the scan found a usable address; main calls it once the window is
    // wired to the relay. Without an address the relay is never started.
    void startServerIfAddressFound();
    // Where the device monitor reads its figures; not owned, null to show nothing.
    void setDeviceMonitorSource(DeviceMonitorSource* source);
    // Where the recordings list reads the open recordings; not owned, null to show none.
    void setRecordingBoard(const RecordingBoard* board);
    // Who may connect: with a token the URL and QR code carry it after the application id and
    // New token makes another; with TLS they say wss://. Shown in the status bar.
    void setAccess(const PairingToken& token, bool tls);
    // The access files cannot be used: the window says why and never starts the relay.
    void showAccessError(const QString& error);

Q_SIGNALS:
    // A type/value message for the members of appId (of every application when empty).
    void broadcastRequested(const QString& appId, const QString& type, const QString& text);
    // Start pressed: (re)start the relay on the chosen address and port.
    void serverStartRequested(const QString& address, int port);
    // New token pressed: connections from now on need token; connected clients stay.
    void pairingTokenChanged(const PairingToken& token);

public Q_SLOTS:
    // One line for the rolling log.
    void appendLogLine(const QString& text);
    // Texts in the order they were logged; the view ends as if each had come on its own,
    // but texts the automatic clear would remove are never drawn.
    void appendLogLines(const QStringList& texts);
    // The registered applications, replacing the list shown.
    void showApps(const QStringList& appIds);
    // The outcome of a start request.
    void showServerStarted(bool started);
    void addressListClick(const QModelIndex& index);
    void appListClick(const QModelIndex& index);
    // The buttons: Start, Clear, Test (broadcast the test panel's message), New token.
    void requestServerStart();
    void clearLog();
    void sendTestMessage();
    void makeNewToken();

private:
    void scanAddresses();
    void setQrUrl(const QString& url);
    // The connection URL for address and appId, with the scheme and token in effect.
    QString connectionUrl(const QString& address, const QString& appId) const;
    void showAccess();
    QString currentText(const class QListView* view) const;

    MainWindowForm* ui;
    int logCount = 0;
    QStandardItemModel* m_addressModel = nullptr;
    QStandardItemModel* m_appModel = nullptr;
    QStringList m_addresses;
    PairingToken m_token;
    bool m_tls = false;
    QString m_accessError;
};
