#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

// The timer a class paces itself by: once started, it runs its timeout callback each time its
// interval has passed (once, when single-shot), until stopped. A class makes the real one
// (QtPaceTimer) unless its owner hands it another, so a test fires the timer itself instead of
// betting on how fast the machine is. Owned by the class it paces; used in that class's thread.
class PaceTimer
{
public:
    virtual ~PaceTimer() = default;

    virtual void setSingleShot(bool singleShot) = 0;
    // Starts it, or starts it again from now, with this interval.
    virtual void start(std::chrono::milliseconds interval) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // The interval of the last start.
    virtual std::chrono::milliseconds interval() const = 0;

    // What runs at each timeout; set by the class it paces.
    void onTimeout(std::function<void()> run) { m_timeout = std::move(run); }

protected:
    void timeout()
    {
        if (m_timeout)
            m_timeout();
    }

private:
    std::function<void()> m_timeout;
};

// The real one: a QTimer made a child of the paced object, so it moves to another thread with it
// and times out in that object's thread.
class QtPaceTimer final : public PaceTimer
{
public:
    explicit QtPaceTimer(QObject* paced) : m_timer(new QTimer(paced))
    {
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { timeout(); });
    }
    ~QtPaceTimer() override { delete m_timer; }
    QtPaceTimer(const QtPaceTimer&) = delete;
    QtPaceTimer& operator=(const QtPaceTimer&) = delete;

    void setSingleShot(bool singleShot) override { m_timer->setSingleShot(singleShot); }
    void start(std::chrono::milliseconds interval) override { m_timer->start(interval); }
    void stop() override { m_timer->stop(); }
    bool isActive() const override { return m_timer->isActive(); }
    std::chrono::milliseconds interval() const override { return m_timer->intervalAsDuration(); }

private:
    QTimer* m_timer;
};
