/*
 * Replaces Qt's message handler for the object's lifetime and keeps the texts instead of passing
 * them on. The handler is a static function without an object, so it finds the capture through a
 * shared pointer, under the mutex that also guards the lines.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects the text of every log message of the process, from any thread, while it exists.
// One at a time.
class LogCapture
{
public:
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handle))
    {
        QMutexLocker locker(&mutex());
        current() = this;
    }
    ~LogCapture()
    {
        // The handler goes back first; a message already inside handle() then either finishes
        // before the pointer is cleared or finds null and is dropped.
        qInstallMessageHandler(m_previous);
        QMutexLocker locker(&mutex());
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&mutex());
        return m_lines;
    }
    // Matches whole lines exactly, not parts of them.
    int count(const QString& line) const { return lines().count(line); }
    bool contains(const QString& line) const { return count(line) > 0; }
    void clear()
    {
        QMutexLocker locker(&mutex());
        m_lines.clear();
    }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker locker(&mutex());
        if (current())
            current()->m_lines << text;
    }

    QtMessageHandler m_previous;
    QStringList m_lines;
};
