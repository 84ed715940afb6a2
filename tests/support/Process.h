#pragma once
// Runs a program as a child process: argv only (no shell), standard input
// from /dev/null, standard output and error captured, a clean signal state,
// and a limit past which the child is stopped (a guard against a hang, never
// a measurement).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace proc {

struct Outcome {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
    int signal = 0;         // the signal that ended it; 0 when it exited
    bool timedOut = false;  // stopped at the limit
};

// Called with the child's standard output so far and its process id, after
// every piece read.
using OutputWatcher = std::function<void(const std::string& out, pid_t pid)>;

struct Options {
    // Past it the child gets SIGTERM, and SIGKILL ten seconds later.
    std::chrono::seconds limit{150};
    // Standard error goes where standard output goes (Outcome::out).
    bool mergeErr = false;
    OutputWatcher watch;
};

class Process {
public:
    // Starts `argv[0]` (looked up in PATH); throws std::runtime_error when it
    // cannot be started.
    explicit Process(const std::vector<std::string>& argv, Options options = {});
    // Stops a child still running (SIGTERM, then SIGKILL) and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal);
    // True once the child has ended (it is reaped then).
    bool Ended();

    // The next line of standard output without its newline; false at the end
    // of output or when none comes within `limit`.
    bool ReadLine(std::string& line, std::chrono::milliseconds limit);
    // Waits for the child to end, at most until the limit given at start,
    // collecting what it writes; output already taken by ReadLine is not in it.
    Outcome Wait();
    // As Wait, but no longer than `limit`; past it the child is stopped.
    Outcome WaitFor(std::chrono::milliseconds limit);

private:
    // Reads what is ready within `wait`; false when both streams are closed.
    bool Pump(std::chrono::milliseconds wait);
    void Reap(bool block);
    void Stop();

    Options options_;
    std::chrono::steady_clock::time_point deadline_;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    bool ended_ = false;
    int rawStatus_ = 0;
    Outcome outcome_;
    std::size_t taken_ = 0;  // bytes of standard output ReadLine returned
};

// Runs the program to its end; see Process.
Outcome Run(const std::vector<std::string>& argv, Options options = {});

// Exit status of `argv` with its output thrown away; -1 when it cannot start.
int Status(const std::vector<std::string>& argv,
           std::chrono::seconds limit = std::chrono::seconds(60));

// True when `name` is a program found in PATH.
bool HaveTool(const std::string& name);

}  // namespace proc
