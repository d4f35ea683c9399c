#include "ui/mainwindow.h"

#include "ui/addressfilter.h"
#include "ui/devicemonitorview.h"
#include "ui/mainwindowform.h"
#include "ui/qrcode.h"
#include "ui/rollinglog.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTextBrowser>

MainWindow::MainWindow(QWidget* parent, int port) : QMainWindow(parent), ui(new MainWindowForm)
{
    ui->setupUi(this);
    ui->port->setValue(port);
    connect(ui->start_server, &QPushButton::clicked, this, &MainWindow::on_start_server_clicked);
    connect(ui->clear_log, &QPushButton::clicked, this, &MainWindow::on_clear_log_clicked);
    connect(ui->test, &QPushButton::clicked, this, &MainWindow::on_test_clicked);

    connect(this, &MainWindow::_sendMessage, this, &MainWindow::on_sendMessage);
    connect(this, &MainWindow::_updateAppList, this, &MainWindow::on_updateAppList);

    m_addressModel = new QStandardItemModel(this);
    m_appModel = new QStandardItemModel(this);

    connect(ui->ip_list, &QListView::clicked, this, &MainWindow::showClick);
    connect(ui->app_list, &QListView::clicked, this, &MainWindow::appListClick);

    m_appModel->appendRow(new QStandardItem(QStringLiteral("NewApp")));
    ui->app_list->setModel(m_appModel);
    ui->app_list->setCurrentIndex(m_appModel->index(0, 0));

    ui->server_status->setText(QStringLiteral("Server stop"));
    ui->ip_list->setEditTriggers(QAbstractItemView::NoEditTriggers);

    scanAddresses();
    if (!m_addresses.isEmpty()) {
        const QModelIndex first = m_addressModel->index(0, 0);
        ui->ip_list->setCurrentIndex(first);
        showClick(first);
    }
    logCount = 0;
}

MainWindow::~MainWindow()
{
    m_addressModel->clear();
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

QString MainWindow::currentText(const QListView* view) const
{
    return view->currentIndex().data(Qt::DisplayRole).toString();
}

void MainWindow::scanAddresses()
{
    m_addresses = scanUsableAddresses();
    m_addressModel->clear();
    for (const QString& address : qAsConst(m_addresses))
        m_addressModel->appendRow(new QStandardItem(address));
    ui->ip_list->setModel(m_addressModel);
}

void MainWindow::startServerIfAddressFound()
{
    if (!m_addresses.isEmpty())
        on_start_server_clicked();
}

void MainWindow::on_start_server_clicked()
{
    Q_EMIT serverStartRequested(currentText(ui->ip_list), ui->port->value());
}

void MainWindow::showServerStarted(bool started)
{
    ui->server_status->setText(started ? QStringLiteral("Server start")
                                       : QStringLiteral("Server stop"));
}

void MainWindow::on_sendMessage(const QString& text)
{
    on_sendMessages(QStringList{text});
}

void MainWindow::on_sendMessages(const QStringList& texts)
{
    const RollingLogUpdate update = rollLog(logCount, int(texts.size()));
    if (update.clear)
        ui->log_view->clear();
    for (int i = update.firstKept; i < texts.size(); ++i)
        ui->log_view->append(texts.at(i) + QStringLiteral("\r\n"));
    logCount = update.count;
}

void MainWindow::on_clear_log_clicked()
{
    ui->log_view->clear();
}

void MainWindow::on_test_clicked()
{
    QString appId = currentText(ui->app_list);
    if (appId == QLatin1String("NewApp"))
        appId.clear();
    Q_EMIT _broardCastMessage(appId, ui->testType->text(), ui->testText->text());
}

void MainWindow::showClick(const QModelIndex& index)
{
    setQrUrl(QStringLiteral("ws://") + index.data(Qt::DisplayRole).toString()
             + QLatin1Char(':') + ui->port->text() + QStringLiteral("?app=")
             + currentText(ui->app_list));
}

void MainWindow::appListClick(const QModelIndex& index)
{
    setQrUrl(QStringLiteral("ws://") + currentText(ui->ip_list) + QLatin1Char(':')
             + ui->port->text() + QStringLiteral("?app=")
             + index.data(Qt::DisplayRole).toString());
}

void MainWindow::on_updateAppList(const QStringList& appIds)
{
    // One column inserted at once: thousands of entries are one model change, not one each.
    QList<QStandardItem*> items;
    items.reserve(appIds.size() + 1);
    items.append(new QStandardItem(QStringLiteral("NewApp")));
    for (const QString& appId : appIds)
        items.append(new QStandardItem(appId));
    m_appModel->clear();
    m_appModel->appendColumn(items);
    ui->app_list->setModel(m_appModel);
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
