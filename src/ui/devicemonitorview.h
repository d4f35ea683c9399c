#pragma once

#include <QBasicTimer>
#include <QWidget>

class DeviceMonitorSource;
class DeviceTableModel;
class QModelIndex;
class QTableView;
class TraceWidget;

// The device table and the live trace of the selected device. While shown, a timer polls the
// source: the trace every tick, the table every tableEveryTicks ticks; nothing is polled while
// the view is hidden or its window minimised. Owned by the main window's form (GUI thread).
class DeviceMonitorView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int tickMs = 100;
    static constexpr int tableEveryTicks = 5;

    explicit DeviceMonitorView(QWidget* parent = nullptr);

    // The source of the figures; not owned, null to show nothing.
    void setSource(DeviceMonitorSource* source);
    // Polls the table and the trace now, as the timer does.
    void refresh();

    QTableView* table() const { return m_table; }
    DeviceTableModel* model() const { return m_model; }
    TraceWidget* trace() const { return m_trace; }
    // The device the trace shows; 0 for none.
    quint64 selectedDevice() const { return m_selected; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void pollTable();
    void pollTrace();
    void select(const QModelIndex& current);

    DeviceMonitorSource* m_source = nullptr;
    DeviceTableModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    TraceWidget* m_trace = nullptr;
    QBasicTimer m_timer;
    int m_ticks = 0;
    quint64 m_selected = 0;
};
