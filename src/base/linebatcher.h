#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

// Gathers text lines and hands them on as one list, intervalMs after the first line of a
// batch (with 0: at the next pass of its thread's event loop), so a busy producer costs its
// reader one queued call per interval instead of one per line. Order is kept. Lives in the
// producer's thread; its owner creates it there or moves it there.
class LineBatcher : public QObject
{
    Q_OBJECT
public:
    explicit LineBatcher(int intervalMs = 0, QObject* parent = nullptr);

public Q_SLOTS:
    void add(const QString& line);
    // Hands on what has gathered now; also run by the timer after the first add.
    void flush();

Q_SIGNALS:
    void lines(const QStringList& lines);

private:
    QTimer* m_timer;
    QStringList m_pending;
};
