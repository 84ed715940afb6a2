/*
 * Gives the flows real time: monotonic readings cut to milliseconds, and sleeps that block.
 */
#include "flows/FlowClock.h"

#include <thread>

FlowClock::TimePoint SystemFlowClock::Now() {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

void SystemFlowClock::Sleep(Duration duration) {
    std::this_thread::sleep_for(duration);
}
