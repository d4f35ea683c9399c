/*
 * Polls a board for the open recordings and mirrors them into a table, or shows a note when there
 * are none. The timer, a new board and the show event all lead to refresh, which updates the
 * existing cells in place instead of rebuilding the model. The timer runs from showEvent to
 * hideEvent, so a hidden view does no periodic reads.
 */
#include "ui/recordingsview.h"

#include "recording/recordingboard.h"
#include "status/recordingtext.h"

#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

RecordingsView::RecordingsView(QWidget* parent)
    : QWidget(parent), m_clock([] { return RecordingBoard::monotonicMs(); }),
      m_model(new QStandardItemModel(0, ColumnCount, this)), m_table(new QTableView(this)),
      m_empty(new QLabel(QStringLiteral("No recording in progress."), this))
{
    m_model->setHorizontalHeaderLabels({QStringLiteral("Application"),
                                        QStringLiteral("Recording file"),
                                        QStringLiteral("Elapsed"), QStringLiteral("Size"),
                                        QStringLiteral("Streams")});
    m_table->setObjectName(QStringLiteral("recordings_table"));
    m_table->setModel(m_model);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    // Ids, files and stream names differ at their end, as in the device table.
    m_table->setTextElideMode(Qt::ElideLeft);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().lineSpacing() + 6);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // One width for each column but the last, which stretches over what is left. A new column in
    // the enum needs an entry here, or it gets width 0.
    const int widths[ColumnCount - 1] = {150, 420, 70, 80};
    for (int column = 0; column < ColumnCount - 1; ++column)
        m_table->setColumnWidth(column, widths[column]);
    m_table->hide();

    m_empty->setObjectName(QStringLiteral("recordings_empty"));
    m_empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette quiet = m_empty->palette();
    // Borrows the palette's disabled text colour, so the note looks subdued while the label stays
    // enabled.
    quiet.setColor(QPalette::WindowText, quiet.color(QPalette::Disabled, QPalette::WindowText));
    m_empty->setPalette(quiet);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_empty);
    layout->addWidget(m_table);
    setPaceTimer(std::make_unique<QtPaceTimer>(this));
}

void RecordingsView::setPaceTimer(std::unique_ptr<PaceTimer> timer)
{
    // A timer replaced while the view is shown must go on ticking, so the running state is read
    // before the old timer is destroyed. On the constructor's call there is no timer yet and
    // nothing starts; showEvent does that.
    const bool running = m_timer && m_timer->isActive();
    m_timer = std::move(timer);
    m_timer->setSingleShot(false);
    m_timer->onTimeout([this] { refresh(); });
    if (running)
        m_timer->start(std::chrono::milliseconds(tickMs));
}

void RecordingsView::setBoard(const RecordingBoard* board)
{
    m_board = board;
    refresh();
}

void RecordingsView::refresh()
{
    // A null board reads as an empty list, which empties the table and brings up the note.
    const QVector<RecordingFigures> recordings =
        m_board ? m_board->recordings(m_clock()) : QVector<RecordingFigures>();
    // Drops surplus rows from the end and adds missing ones without items; the rows that stay keep
    // their items for reuse.
    m_model->setRowCount(recordings.size());
    for (int row = 0; row < recordings.size(); ++row) {
        const RecordingFigures& recording = recordings.at(row);
        // The texts stand in the order of the Column enum, since the column number indexes them
        // below.
        const QString texts[ColumnCount] = {
            recordingOwnerText(recording.appId), recording.file, elapsedText(recording.elapsedMs),
            byteSizeText(recording.bytes), recording.streams.join(QStringLiteral(", "))};
        for (int column = 0; column < ColumnCount; ++column) {
            QStandardItem* item = m_model->item(row, column);
            // True just for cells of rows added since the last read, so the alignment is set once
            // per item.
            if (!item) {
                item = new QStandardItem;
                if (column == Elapsed || column == Size)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                m_model->setItem(row, column, item);
            }
            // Setting a text notifies the view even when it is the same; comparing first limits
            // the work to cells that changed, such as the elapsed time.
            if (item->text() != texts[column])
                item->setText(texts[column]);
        }
        // The whole file and every stream, one a line, where the cells cut them.
        m_model->item(row, File)->setToolTip(recording.file);
        m_model->item(row, Streams)->setToolTip(recording.streams.join(QLatin1Char('\n')));
    }
    m_empty->setVisible(recordings.isEmpty());
    m_table->setVisible(!recordings.isEmpty());
}

void RecordingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_timer->start(std::chrono::milliseconds(tickMs));
    // Reads at once, because the first tick comes a whole tickMs later and the rows may be stale
    // from before the view was hidden.
    refresh();
}

void RecordingsView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}
