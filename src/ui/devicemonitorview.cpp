#include "ui/devicemonitorview.h"

#include "devices/devicemonitorsource.h"
#include "ui/devicetablemodel.h"
#include "ui/tracewidget.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

DeviceMonitorView::DeviceMonitorView(QWidget* parent)
    : QWidget(parent), m_model(new DeviceTableModel(this))
{
    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_table = new QTableView(splitter);
    m_table->setObjectName(QStringLiteral("device_table"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    // Ids, serials and stream names differ at their end: a cut keeps the end, as the trace's
    // channel labels do.
    m_table->setTextElideMode(Qt::ElideLeft);
    m_table->verticalHeader()->hide();
    // Two lines a row: the EEG and the Markers stream.
    m_table->verticalHeader()->setDefaultSectionSize(2 * m_table->fontMetrics().lineSpacing() + 6);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // One width per column but the last, which takes the rest; the device clock column holds
    // two lines such as "250.512" and "(+2049 ppm)". Ids are cut, keeping their end (every
    // cell has its whole text in its tooltip). Every column up to the signal checks fits the
    // window's table; the streams follow when it is scrolled or wider.
    const int widths[DeviceTableModel::ColumnCount - 1] = {80, 42, 48, 70, 136, 104,
                                                           78, 62, 70, 78,  58, 50, 74};
    for (int column = 0; column < DeviceTableModel::ColumnCount - 1; ++column)
        m_table->setColumnWidth(column, widths[column]);
    m_trace = new TraceWidget(splitter);
    m_trace->setObjectName(QStringLiteral("device_trace"));
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({120, 310});

    // The trace draws every channel to one scale; this option scales each on its own and says
    // what that costs.
    auto* perChannel = new QCheckBox(
        QStringLiteral("Auto-scale each channel (amplitudes not comparable)"), this);
    perChannel->setObjectName(QStringLiteral("trace_per_channel"));
    connect(perChannel, &QCheckBox::toggled, m_trace, [this](bool on) {
        m_trace->setScaling(on ? TraceWidget::Scaling::PerChannel : TraceWidget::Scaling::Shared);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);
    layout->addWidget(perChannel);

    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DeviceMonitorView::select);
    setPaceTimer(std::make_unique<QtPaceTimer>(this));
}

void DeviceMonitorView::setPaceTimer(std::unique_ptr<PaceTimer> timer)
{
    // The new timer takes over where the old one was: running at the current pace, or not.
    const bool running = m_timer && m_timer->isActive();
    m_timer = std::move(timer);
    m_timer->setSingleShot(false);
    m_timer->onTimeout([this] { tick(); });
    if (running)
        m_timer->start(std::chrono::milliseconds(m_idle ? idleTickMs : tickMs));
}

void DeviceMonitorView::setSource(DeviceMonitorSource* source)
{
    m_source = source;
    m_model->update({});
    m_selected = 0;
    m_trace->clear(QStringLiteral("No device selected"));
    refresh();
}

void DeviceMonitorView::refresh()
{
    const bool fresh = pollTable();
    if (pollTrace() || fresh)
        setIdle(false);
}

bool DeviceMonitorView::pollTable()
{
    const QVector<DeviceSnapshot> devices =
        m_source ? m_source->devices() : QVector<DeviceSnapshot>();
    bool fresh = devices.size() != m_model->rowCount();
    for (const DeviceSnapshot& device : devices) {
        if (device.msSinceLastPacket >= 0 && device.msSinceLastPacket < idleTickMs)
            fresh = true;
        if (!fresh && m_model->rowOf(device.id) < 0)
            fresh = true;
    }
    m_model->update(devices);
    // The trace follows the first device until the user picks one.
    if (!m_table->currentIndex().isValid() && m_model->rowCount() > 0)
        m_table->setCurrentIndex(m_model->index(0, 0));
    return fresh;
}

bool DeviceMonitorView::pollTrace()
{
    if (!m_source || m_selected == 0)
        return false;
    const quint64 epoch = m_trace->epoch();
    const qint64 end = m_trace->nextColumn();
    m_trace->append(m_source->trace(m_selected, m_trace->nextColumn(), m_trace->plotColumns()));
    return m_trace->epoch() != epoch || m_trace->nextColumn() != end;
}

void DeviceMonitorView::setIdle(bool idle)
{
    if (idle == m_idle)
        return;
    m_idle = idle;
    if (m_timer->isActive())
        m_timer->start(std::chrono::milliseconds(idle ? idleTickMs : tickMs));
}

void DeviceMonitorView::select(const QModelIndex& current)
{
    const quint64 id = m_model->idAt(current.row());
    if (id == m_selected)
        return;
    m_selected = id;
    m_trace->clear(QStringLiteral("No device selected"));
    pollTrace();
}

void DeviceMonitorView::tick()
{
    if (!isVisible() || window()->isMinimized())
        return;
    bool fresh = false;
    if (m_idle || ++m_ticks % tableEveryTicks == 0)
        fresh = pollTable();
    else
        fresh = true; // a tick between table polls keeps the pace; the next table poll decides
    if (m_trace->isVisible() && pollTrace())
        fresh = true;
    setIdle(!fresh);
}

void DeviceMonitorView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_idle = false;
    m_timer->start(std::chrono::milliseconds(tickMs));
    // While hidden the trace took nothing; fetch the columns it now has room for.
    if (m_selected != 0)
        m_trace->clear(QString());
    refresh();
}

void DeviceMonitorView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}
