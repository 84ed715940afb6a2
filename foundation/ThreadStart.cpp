/*
 * Starts threads against an optional shared budget, from which MayStart takes one start before
 * StartThread creates the thread.
 */
#include "foundation/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace {

// Starts still allowed; negative: no limit.
std::atomic<int> startsLeft{-1};

bool MayStart() {
    int left = startsLeft.load();
    while (left >= 0) {
        if (left == 0) {
            return false;
        }
        // A failed exchange reloads left, so the loop tests the current count and no start is
        // taken twice.
        if (startsLeft.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return true;
}

}  // namespace

std::thread StartThread(std::function<void()> work) {
    if (!MayStart()) {
        throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
    }
    return std::thread(std::move(work));
}

void LimitThreadStarts(int starts) {
    startsLeft = starts;
}
