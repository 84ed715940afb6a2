/*
 * Runs a child program with its output captured through pipes and its running time limited. The
 * constructor starts the child; ReadLine and WaitFor then draw output through Pump into outcome_,
 * where taken_ marks how much ReadLine has handed out. Reap collects the exit status once and sets
 * ended_, after which no more signals are sent. The destructor stops a child that still runs, so
 * none outlives its object.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace proc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The time a child gets between SIGTERM and SIGKILL.
constexpr milliseconds kGrace{10000};

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL, signal 9, gives 137.
int StatusOf(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

// Never negative, because poll takes a negative timeout as waiting without end.
milliseconds Left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

// The limit counts from here, so time spent in ReadLine is taken off what Wait has left.
Process::Process(const std::vector<std::string>& argv, Options options)
    : options_(std::move(options)), deadline_(Clock::now() + options_.limit) {
    if (argv.empty()) {
        throw std::runtime_error("no program to start");
    }
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of this child and others started meanwhile. The copies
    // that dup2 makes as 1 and 2 lack the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, options_.mergeErr ? out[1] : err[1], 2);
    // A clean signal state, so a child can trap SIGINT even under a shell that ignores it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp wants writable char pointers, so they point into this copy, which must live
    // until the call returns.
    std::vector<std::string> copy = argv;
    std::vector<char*> raw;
    for (std::string& a : copy) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, raw[0], &fa, &attr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; otherwise Pump would never see end of file.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
    fds_[0] = out[0];
    fds_[1] = err[0];
    // The child writes nothing to the second pipe in this case. Pump passes over the -1.
    if (options_.mergeErr) {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
}

Process::~Process() {
    if (!ended_ && pid_ > 0) {
        Stop();
    }
    for (int& fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void Process::Signal(int signal) {
    // Once the child is reaped, its id may belong to another process.
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, signal);
    }
}

bool Process::Ended() {
    Reap(false);
    return ended_;
}

void Process::Reap(bool block) {
    if (ended_ || pid_ <= 0) {
        return;
    }
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // ECHILD means there is no child left to wait for, so it counts as ended too; otherwise
    // WaitFor would go on until its deadline.
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
        ended_ = true;
        rawStatus_ = got == pid_ ? raw : 0;
    }
}

void Process::Stop() {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kGrace;
    // Ended() reaps without blocking, so a child that obeys SIGTERM is noticed within about 20 ms.
    while (!Ended() && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        // Blocking is fine here, since SIGKILL cannot be caught or ignored.
        Reap(true);
    }
}

// Reads at most one buffer from each stream. True means that bytes arrived; a timeout, end of file
// or two closed pipes give false, which ends the draining loops in WaitFor.
bool Process::Pump(milliseconds wait) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) {
        return false;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready <= 0) {
        return false;
    }
    bool got = false;
    std::string* sinks[2] = {&outcome_.out, &outcome_.err};
    for (int i = 0; i < 2; ++i) {
        // A pipe whose writers are gone may report only POLLHUP. It must still be read, so that
        // the read returns 0 and the descriptor is closed below.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            got = true;
            sinks[i]->append(buf, static_cast<std::size_t>(n));
            // The callback gets the whole output so far, not just the new piece.
            if (i == 0 && options_.watch) {
                options_.watch(outcome_.out, pid_);
            }
        } else if (n == 0 || errno != EINTR) {
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
    return got;
}

bool Process::ReadLine(std::string& line, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // With "a\nb\n" the first call returns "a" and moves taken_ to 2, the second returns "b"
        // and moves it to 4. The buffer is searched before the deadline is checked, so a line
        // already here is returned even with a limit of 0.
        const auto end = outcome_.out.find('\n', taken_);
        if (end != std::string::npos) {
            line = outcome_.out.substr(taken_, end - taken_);
            taken_ = end + 1;
            return true;
        }
        if (fds_[0] < 0 || Clock::now() >= deadline) {
            return false;
        }
        Pump(std::min(Left(deadline), milliseconds(200)));
    }
}

Outcome Process::Wait() {
    return WaitFor(Left(deadline_));
}

Outcome Process::WaitFor(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (Ended()) {
            // What the child wrote before it ended; a descendant that keeps
            // the pipes open is not waited for.
            while (Pump(milliseconds(50))) {
            }
            break;
        }
        if (Clock::now() >= deadline) {
            outcome_.timedOut = true;
            Stop();
            // After the stop, only what already lies in the pipes is collected.
            while (Pump(milliseconds(0))) {
            }
            break;
        }
        // A child can close both outputs and run on. Pump would return at once then, so the sleep
        // keeps this loop from spinning.
        if (fds_[0] < 0 && fds_[1] < 0) {
            std::this_thread::sleep_for(milliseconds(20));
        } else {
            Pump(std::min(Left(deadline), milliseconds(100)));
        }
    }
    Outcome o = outcome_;
    // Lines handed out by ReadLine are left out of the result. Only the copy is cut, so taken_
    // still fits outcome_.
    o.out.erase(0, taken_);
    o.status = StatusOf(rawStatus_);
    o.signal = WIFSIGNALED(rawStatus_) ? WTERMSIG(rawStatus_) : 0;
    return o;
}

Outcome Run(const std::vector<std::string>& argv, Options options) {
    Process child(argv, std::move(options));
    return child.Wait();
}

int Status(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    // A program that cannot be started gives -1 instead of an exception, so callers can simply
    // compare with 0.
    try {
        Options options;
        options.limit = limit;
        return Run(argv, std::move(options)).status;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

bool HaveTool(const std::string& name) {
    // The name travels as an argument, $1, and is not parsed as shell code. The second "sh" fills
    // $0.
    return Status({"sh", "-c", "command -v \"$1\"", "sh", name}) == 0;
}

}  // namespace proc
