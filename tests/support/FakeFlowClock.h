#pragma once
// The flows' clock for tests: time moves only when a flow sleeps or a test
// advances it, so waits of seconds or minutes take no time. A test that must
// act at a chosen moment of a wait sets `onSleep`, run after every sleep.

#include <functional>

#include "flows/FlowClock.h"

class FakeFlowClock : public FlowClock {
public:
    TimePoint Now() override { return now_; }
    void Sleep(Duration duration) override {
        now_ += duration;
        slept_ += duration;
        ++sleeps_;
        if (onSleep) {
            onSleep();
        }
    }
    void Advance(Duration duration) { now_ += duration; }

    // Total time and number of Sleep calls so far.
    Duration Slept() const { return slept_; }
    int Sleeps() const { return sleeps_; }

    std::function<void()> onSleep;

private:
    TimePoint now_{};
    Duration slept_{0};
    int sleeps_ = 0;
};
