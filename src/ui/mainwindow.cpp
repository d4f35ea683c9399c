/*
 * Keeps the connection URL, its QR code and the status texts in step with the selected address,
 * the selected application, the token and the TLS flag. A list click, a new application list or a
 * change of access builds the URL through connectionUrl and ends in setQrUrl, the one place that
 * draws it. Starting, testing and renewing the token end in signals, and the outcome of a start
 * comes back through showServerStarted. Once showAccessError has stored a reason,
 * requestServerStart emits nothing.
 */
#include "ui/mainwindow.h"

#include "base/connectionurl.h"
#include "net/addressfilter.h"
#include "ui/devicemonitorview.h"
#include "ui/mainwindowform.h"
#include "ui/qrcode.h"
#include "ui/recordingsview.h"
#include "ui/rollinglog.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTextBrowser>
#include <utility>

MainWindow::MainWindow(QWidget* parent, int port) : QMainWindow(parent), ui(new MainWindowForm)
{
    // Every widget pointer in ui is null until setupUi has run, so this comes before any other use
    // of ui.
    ui->setupUi(this);
    ui->port->setValue(port);
    connect(ui->start_server, &QPushButton::clicked, this, &MainWindow::requestServerStart);
    connect(ui->clear_log, &QPushButton::clicked, this, &MainWindow::clearLog);
    connect(ui->test, &QPushButton::clicked, this, &MainWindow::sendTestMessage);
    connect(ui->new_token, &QPushButton::clicked, this, &MainWindow::makeNewToken);

    m_addressModel = new QStandardItemModel(this);
    m_appModel = new QStandardItemModel(this);

    connect(ui->ip_list, &QListView::clicked, this, &MainWindow::addressListClick);
    connect(ui->app_list, &QListView::clicked, this, &MainWindow::appListClick);

    // The application list gets its row and selection before the addresses are scanned, because
    // addressListClick below reads the selected application to build the first URL.
    m_appModel->appendRow(new QStandardItem(QStringLiteral("NewApp")));
    ui->app_list->setModel(m_appModel);
    ui->app_list->setCurrentIndex(m_appModel->index(0, 0));

    ui->server_status->setText(QStringLiteral("Server stop"));
    ui->ip_list->setEditTriggers(QAbstractItemView::NoEditTriggers);

    scanAddresses();
    if (!m_addresses.isEmpty()) {
        const QModelIndex first = m_addressModel->index(0, 0);
        ui->ip_list->setCurrentIndex(first);
        // Selecting a row from code does not emit clicked, so the handler is called by hand to
        // draw the first URL.
        addressListClick(first);
    }
    logCount = 0;
    showAccess();
}

MainWindow::~MainWindow()
{
    m_addressModel->clear();
    // Both models are children of the window. Deleting one here takes it off the window's child
    // list, so it is not deleted twice. The form is no QObject and needs its own delete, while its
    // widgets go with the window.
    delete m_addressModel;
    m_appModel->clear();
    delete m_appModel;
    delete ui;
    m_addresses.clear();
}

void MainWindow::setDeviceMonitorSource(DeviceMonitorSource* source)
{
    ui->device_monitor->setSource(source);
}

void MainWindow::setRecordingBoard(const RecordingBoard* board)
{
    ui->recordings->setBoard(board);
}

QString MainWindow::currentText(const QListView* view) const
{
    return view->currentIndex().data(Qt::DisplayRole).toString();
}

void MainWindow::scanAddresses()
{
    m_addresses = scanUsableAddresses();
    // Clearing also drops the view's current row, so a caller that needs an address selected must
    // select one again, as the constructor does.
    m_addressModel->clear();
    for (const QString& address : std::as_const(m_addresses))
        m_addressModel->appendRow(new QStandardItem(address));
    ui->ip_list->setModel(m_addressModel);
}

void MainWindow::startServerIfAddressFound()
{
    if (!m_addresses.isEmpty())
        requestServerStart();
}

void MainWindow::requestServerStart()
{
    // The check sits here because both the Start button and startServerIfAddressFound come through
    // this method.
    if (!m_accessError.isEmpty())
        return;
    Q_EMIT serverStartRequested(currentText(ui->ip_list), ui->port->value());
}

void MainWindow::showServerStarted(bool started)
{
    ui->server_status->setText(started ? QStringLiteral("Server start")
                                       : QStringLiteral("Server stop"));
}

void MainWindow::appendLogLine(const QString& text)
{
    appendLogLines(QStringList{text});
}

void MainWindow::appendLogLines(const QStringList& texts)
{
    // With logCount 98 and five texts the total is 103: the view is cleared, texts 0 and 1 are
    // skipped, texts 2 to 4 are drawn and logCount becomes 3.
    const RollingLogUpdate update = rollLog(logCount, int(texts.size()));
    if (update.clear)
        ui->log_view->clear();
    for (int i = update.firstKept; i < texts.size(); ++i)
        ui->log_view->append(texts.at(i) + QStringLiteral("\r\n"));
    logCount = update.count;
}

void MainWindow::clearLog()
{
    // logCount stays as it is: it counts texts since the last automatic clear, so clearing by hand
    // does not postpone the next one.
    ui->log_view->clear();
}

void MainWindow::sendTestMessage()
{
    QString appId = currentText(ui->app_list);
    // The NewApp row stands for no particular application; its text becomes the empty id, which
    // addresses every application.
    if (appId == QLatin1String("NewApp"))
        appId.clear();
    Q_EMIT broadcastRequested(appId, ui->testType->text(), ui->testText->text());
}

void MainWindow::addressListClick(const QModelIndex& index)
{
    // The clicked index supplies one half of the URL and the other list's current row the other
    // half. With no row selected there, that half is an empty string.
    setQrUrl(connectionUrl(index.data(Qt::DisplayRole).toString(), currentText(ui->app_list)));
}

void MainWindow::appListClick(const QModelIndex& index)
{
    setQrUrl(connectionUrl(currentText(ui->ip_list), index.data(Qt::DisplayRole).toString()));
}

QString MainWindow::connectionUrl(const QString& address, const QString& appId) const
{
    // The leading :: is needed: the member's name hides the free function of the same name.
    return ::connectionUrl(m_tls, address, ui->port->text(), appId, m_token.text());
}

void MainWindow::setAccess(const PairingToken& token, bool tls)
{
    m_token = token;
    m_tls = tls;
    showAccess();
}

void MainWindow::showAccessError(const QString& error)
{
    // Stored first, since showAccess reads it to choose the status text and to disable New token.
    m_accessError = error;
    ui->start_server->setEnabled(false);
    ui->server_status->setText(QStringLiteral("Server stop"));
    appendLogLine(QStringLiteral("Server not started: ") + error);
    showAccess();
}

// The status bar says what protects the relay; the URL and QR code follow the token and
// scheme, for the address and application selected.
void MainWindow::showAccess()
{
    ui->access_status->setText(
        m_accessError.isEmpty()
            ? QStringLiteral("Pairing token: %1 | TLS: %2")
                  .arg(m_token.isSet() ? QStringLiteral("on") : QStringLiteral("off"),
                       m_tls ? QStringLiteral("on (wss://)") : QStringLiteral("off"))
            : QStringLiteral("Not started: ") + m_accessError);
    ui->new_token->setEnabled(m_token.isSet() && m_accessError.isEmpty());
    // Without a selected address there is nothing to build, and the URL and code shown stay as
    // they were.
    if (ui->ip_list->currentIndex().isValid())
        addressListClick(ui->ip_list->currentIndex());
}

void MainWindow::makeNewToken()
{
    // The button is disabled without a token, but this is a public slot and can be called
    // directly, so it checks again.
    if (!m_token.isSet())
        return;
    m_token = PairingToken::generate();
    Q_EMIT pairingTokenChanged(m_token);
    showAccess();
}

void MainWindow::showApps(const QStringList& appIds)
{
    // One column inserted at once: thousands of entries are one model change, not one each.
    QList<QStandardItem*> items;
    items.reserve(appIds.size() + 1);
    items.append(new QStandardItem(QStringLiteral("NewApp")));
    for (const QString& appId : appIds)
        items.append(new QStandardItem(appId));
    // Clearing deletes the old items and the selection; the model then owns the new ones.
    m_appModel->clear();
    m_appModel->appendColumn(items);
    ui->app_list->setModel(m_appModel);
    // Selects the last id given: three ids make four rows, so row 3. With an empty list this is
    // row 0, NewApp.
    const QModelIndex newest = m_appModel->index(m_appModel->rowCount() - 1, 0);
    ui->app_list->setCurrentIndex(newest);
    appListClick(newest);
}

void MainWindow::setQrUrl(const QString& url)
{
    // Plain text: the application id comes from a client and must not be read as markup.
    ui->url_label->setPlainText(url);
    const QImage code = renderQrCode(url, ui->label->width(), ui->label->height());
    if (code.isNull()) {
        // The URL stays readable in url_label; the picture says why there is no code.
        ui->label->setText(QStringLiteral("URL too long for a QR code"));
    } else {
        ui->label->setPixmap(QPixmap::fromImage(code));
    }
    ui->label->show();
}
