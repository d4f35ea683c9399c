#pragma once

#include "base/pacetimer.h"

#include <QWidget>

#include <memory>

class DeviceMonitorSource;
class DeviceTableModel;
class QModelIndex;
class QTableView;
class TraceWidget;

// The device table and the live trace of the selected device. While shown, a timer polls the
// source: while data arrives, the trace every tick and the table every tableEveryTicks ticks;
// once a poll finds nothing new (devices registered but silent, or none), both every
// idleTickMs only, which keeps "Last packet" current, until a poll finds new data again.
// Nothing is polled while the view is hidden or its window minimised. Owned by the main
// window's form (GUI thread).
class DeviceMonitorView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int tickMs = 100;
    static constexpr int tableEveryTicks = 5;
    static constexpr int idleTickMs = 1000;

    explicit DeviceMonitorView(QWidget* parent = nullptr);

    // The source of the figures; not owned, null to show nothing.
    void setSource(DeviceMonitorSource* source);
    // Polls the table and the trace now, as the timer does.
    void refresh();
    // Paces the polls by `timer` instead of a QTimer of its own (a test fires its own).
    void setPaceTimer(std::unique_ptr<PaceTimer> timer);
    // True while the view polls at the idle pace.
    bool isIdle() const { return m_idle; }

    QTableView* table() const { return m_table; }
    DeviceTableModel* model() const { return m_model; }
    TraceWidget* trace() const { return m_trace; }
    // The device the trace shows; 0 for none.
    quint64 selectedDevice() const { return m_selected; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Each returns true when it found new data: rows that came or went, a packet since the
    // last idle tick, new trace columns.
    bool pollTable();
    bool pollTrace();
    // One tick of the timer.
    void tick();
    void setIdle(bool idle);
    void select(const QModelIndex& current);

    DeviceMonitorSource* m_source = nullptr;
    DeviceTableModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    TraceWidget* m_trace = nullptr;
    std::unique_ptr<PaceTimer> m_timer;
    int m_ticks = 0;
    bool m_idle = false;
    quint64 m_selected = 0;
};
