#pragma once

#include <atomic>
#include <thread>

// SIGTERM, SIGINT and SIGHUP are taken by one thread: the first wakes the
// event loop through a pipe, which closes the window as a normal close does,
// temporary addresses included. Should the program still run two seconds
// later (a step that does not look at the event loop) or a second signal
// come, the addresses are removed there and the program ends.
//
// Made before any other thread starts: the signals are blocked for every
// thread to come. Where the watcher cannot start, they are unblocked again
// and keep their default action.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Readable once a signal came; -1 without a watcher.
    int Readable() const { return watcher_.joinable() ? pipe_[0] : -1; }
    bool Watching() const { return watcher_.joinable(); }

private:
    int pipe_[2] = {-1, -1};
    std::atomic<bool> finished_{false};
    std::thread watcher_;
};
