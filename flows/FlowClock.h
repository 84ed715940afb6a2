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

// Time moves only when a flow sleeps or a test advances it.
class FakeFlowClock : public FlowClock {
public:
    TimePoint Now() override { return now_; }
    void Sleep(Duration duration) override {
        now_ += duration;
        slept_ += duration;
        ++sleeps_;
    }
    void Advance(Duration duration) { now_ += duration; }

    // Total time and number of Sleep calls so far.
    Duration Slept() const { return slept_; }
    int Sleeps() const { return sleeps_; }

private:
    TimePoint now_{};
    Duration slept_{0};
    int sleeps_ = 0;
};
