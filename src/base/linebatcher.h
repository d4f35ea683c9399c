#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// Gathers text lines and hands them on as one list per pass of its thread's event loop, so a
// busy producer costs its reader one queued call per pass instead of one per line. Order is
// kept. Lives in the producer's thread; its owner creates it there or moves it there.
class LineBatcher : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public Q_SLOTS:
    void add(const QString& line);
    // Hands on what has gathered now; also run by the event loop after the first add.
    void flush();

Q_SIGNALS:
    void lines(const QStringList& lines);

private:
    QStringList m_pending;
    bool m_scheduled = false;
};
