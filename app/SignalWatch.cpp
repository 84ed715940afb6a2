/*
 * Turns termination signals into an orderly close with a time limit. The constructor opens the
 * pipe, blocks the signals and starts a thread that waits for them; the first signal writes a byte
 * to the pipe and sets the deadline. The destructor sets finished_ and joins the thread before it
 * closes the pipe the thread writes to.
 */
#include "app/SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "discovery/PhantomIps.h"
#include "foundation/ThreadStart.h"

namespace {

void WatchSignals(sigset_t stops, int wake, const std::atomic<bool>& finished) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();
    int first = 0;
    for (;;) {
        // The tick of 100 ms bounds how late the thread notices the deadline or finished_, and so
        // how long the destructor waits.
        const timespec tick{0, 100'000'000};
        const int got = ::sigtimedwait(&stops, nullptr, &tick);
        if (finished.load()) {
            return;
        }
        if (got > 0 && first == 0) {
            first = got;
            deadline = Clock::now() + std::chrono::seconds(2);
            const char byte = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(wake, &byte, 1);
        } else if (got > 0) {
            // A further signal moves the deadline to now, so the check below ends the program at
            // once.
            deadline = Clock::now();
        }
        if (Clock::now() >= deadline) {
            // _exit runs no destructors, so the addresses have to go first. The exit code follows
            // the shell's custom: SIGTERM, 15, gives 143.
            PhantomIps::RemoveEveryLive();
            ::_exit(128 + first);
        }
    }
}

}  // namespace

SignalWatch::SignalWatch() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stops, stop);
    }
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    try {
        watcher_ = StartThread([this, stops] { WatchSignals(stops, pipe_[1], finished_); });
    } catch (const std::system_error&) {
        // Blocked with nobody to take them, the signals could not even end
        // the program: they keep their default action instead.
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

SignalWatch::~SignalWatch() {
    finished_.store(true);
    if (watcher_.joinable()) {
        watcher_.join();
    }
    for (const int fd : pipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}
