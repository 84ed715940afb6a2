#pragma once

#include <chrono>

// The clock the flows wait on. The program uses the system clock; tests drive
// a fake one, so waits of seconds or minutes take no time.
class FlowClock {
public:
    using Duration = std::chrono::milliseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~FlowClock() = default;
    virtual TimePoint Now() = 0;
    virtual void Sleep(Duration duration) = 0;
};

class SystemFlowClock : public FlowClock {
public:
    TimePoint Now() override;
    void Sleep(Duration duration) override;
};
