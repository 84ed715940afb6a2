// kestrel-cli: the command-line tool for scripted fleet work.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "cli/CliCommands.h"
#include "discovery/PhantomIps.h"
#include "foundation/StreamMemory.h"

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> finished{false};

// SIGINT, SIGTERM and SIGHUP are taken by one thread. The first asks the work
// to stop (no camera begins, waits end); whatever still runs a second later,
// a transfer or a command waiting for its time-out, is cut short: the
// temporary addresses are removed and the tool ends. A second signal ends it
// at once, the same way.
void WatchSignals(sigset_t stops) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();
    for (;;) {
        const timespec tick{0, 100'000'000};
        const int got = ::sigtimedwait(&stops, nullptr, &tick);
        if (finished.load()) {
            return;
        }
        if (got > 0) {
            deadline =
                interrupted.exchange(true) ? Clock::now() : Clock::now() + std::chrono::seconds(1);
        }
        if (Clock::now() >= deadline) {
            PhantomIps::RemoveEveryLive();
            static const char text[] = "kestrel-cli: interrupted\n";
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
            ::_exit(130);
        }
    }
}

cli::Terminal DescribeTerminal() {
    cli::Terminal terminal;
    const char* term = std::getenv("TERM");
    terminal.live = ::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::strcmp(term, "dumb");
    winsize size{};
    if (terminal.live && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        terminal.columns = size.ws_col > 0 ? size.ws_col : terminal.columns;
        terminal.rows = size.ws_row > 0 ? size.ws_row : terminal.rows;
    }
    return terminal;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed once, before any camera thread starts.
    InstallStreamMemory();
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, stop);
    }
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread watcher(WatchSignals, stops);
    std::ios::sync_with_stdio(true);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = cli::Run(args, std::cout, std::cerr, DescribeTerminal(), interrupted);
    finished.store(true);
    watcher.join();
    return status;
}
