#pragma once

#include "base/pacetimer.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QStandardItemModel;
class QTableView;
class RecordingBoard;

// The open recordings, under the device monitor: a row per recording with its group, file,
// elapsed time, size and streams, or one quiet line while nothing records. While shown, it
// reads the board every tickMs (the elapsed time moves on); nothing while hidden. Owned by the
// main window's form (GUI thread).
class RecordingsView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int tickMs = 1000;
    enum Column { AppId, File, Elapsed, Size, Streams, ColumnCount };
    // Milliseconds of the clock the board's elapsed times are measured on.
    using Clock = std::function<qint64()>;

    explicit RecordingsView(QWidget* parent = nullptr);

    // Where the recordings are read; not owned, null to show none.
    void setBoard(const RecordingBoard* board);
    // The board's own clock unless a test hands in another.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Paces the reads by `timer` instead of a QTimer of its own (a test fires its own).
    void setPaceTimer(std::unique_ptr<PaceTimer> timer);
    // Reads the board now, as the timer does.
    void refresh();

    QTableView* table() const { return m_table; }
    QLabel* emptyNote() const { return m_empty; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const RecordingBoard* m_board = nullptr;
    Clock m_clock;
    QStandardItemModel* m_model;
    QTableView* m_table;
    QLabel* m_empty;
    std::unique_ptr<PaceTimer> m_timer;
};
