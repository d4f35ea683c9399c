#pragma once

#include "base/pacetimer.h"

#include <memory>

// A pace timer the test fires by hand: it keeps what it was asked (its interval, whether it
// runs, how often it was started) and times out only when the test says the interval has
// passed, so no test depends on how fast the machine is.
class ManualPaceTimer final : public PaceTimer
{
public:
    // Hands a new one to `paced` (anything with setPaceTimer) and returns it; `paced` owns it.
    template <typename Paced>
    static ManualPaceTimer* install(Paced& paced)
    {
        auto timer = std::make_unique<ManualPaceTimer>();
        ManualPaceTimer* handle = timer.get();
        paced.setPaceTimer(std::move(timer));
        return handle;
    }

    void setSingleShot(bool singleShot) override { m_singleShot = singleShot; }
    void start(std::chrono::milliseconds interval) override
    {
        m_interval = interval;
        m_active = true;
        ++starts;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    std::chrono::milliseconds interval() const override { return m_interval; }

    // The interval has passed: times out as the real timer would, if it runs. False when it
    // does not run, so nothing happened.
    bool fire()
    {
        if (!m_active)
            return false;
        if (m_singleShot)
            m_active = false;
        timeout();
        return true;
    }

    int starts = 0;

private:
    bool m_singleShot = false;
    bool m_active = false;
    std::chrono::milliseconds m_interval{0};
};
