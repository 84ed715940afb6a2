// kestrel-cli: the command-line tool for scripted fleet work.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/CliCommands.h"
#include "discovery/NetAdminHelper.h"
#include "discovery/PhantomIps.h"
#include "flows/FleetEngine.h"
#include "foundation/StreamMemory.h"
#include "foundation/ThreadStart.h"

namespace {

FleetStop fleetStop;
std::atomic<bool> finished{false};

void Say(const std::string& text) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

// Temporary addresses that could not be removed (another change held the
// lock, the helper refused): the user must hear which, and how to remove them.
bool SayLeftBehind() {
    const auto left = PhantomIps::LeftBehind();
    std::optional<std::string> helper = netadmin::FindHelper();
    if (helper) {
        helper = std::filesystem::path(*helper).lexically_normal().string();
    }
    for (const PhantomIps::LeftAddress& a : left) {
        Say("kestrel-cli: the temporary address " + a.address + " is still on " + a.adapter +
            "; remove it with \"" +
            (helper ? *helper + " remove " + a.adapter + " " + a.address + "\" or, as root, \""
                    : std::string()) +
            "ip address del " + a.address + " dev " + a.adapter + "\"\n");
    }
    return !left.empty();
}

// SIGINT, SIGTERM and SIGHUP are taken by one thread. The first is Stop: no
// camera begins, and each camera at work reaches its safe point; with no
// camera at work (a search) it cuts short at once. The second cuts short: waits end and the cameras
// at work are marked interrupted; whatever still runs a second later, a transfer or a command
// waiting for its time-out, is cut off: the temporary addresses are removed and the tool ends.
void WatchSignals(sigset_t stops) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();
    for (;;) {
        const timespec tick{0, 100'000'000};
        const int got = ::sigtimedwait(&stops, nullptr, &tick);
        if (finished.load()) {
            return;
        }
        if (got > 0 && !fleetStop.Stopping() && fleetStop.Running() > 0) {
            fleetStop.Stop();
            const int running = fleetStop.Running();
            Say("kestrel-cli: stopping: " + std::to_string(running) +
                (running == 1 ? " camera" : " cameras") +
                " finishing; press Ctrl-C again to cut short\n");
        } else if (got > 0 && deadline == Clock::time_point::max()) {
            fleetStop.CutShort();
            deadline = Clock::now() + std::chrono::seconds(1);
        }
        if (Clock::now() >= deadline) {
            PhantomIps::RemoveEveryLive();
            SayLeftBehind();
            Say("kestrel-cli: interrupted\n");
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
        // A hang-up ignored at start (nohup) stays ignored.
        struct sigaction was {};
        if (stop == SIGHUP && ::sigaction(SIGHUP, nullptr, &was) == 0 &&
            was.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&stops, stop);
    }
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A reader that goes away (`| head -1`) must not end an upgrade half-way:
    // writes to it fail and the run goes on to its end.
    ::signal(SIGPIPE, SIG_IGN);
    // Without the watcher the blocked signals would reach nobody: Ctrl-C could
    // neither stop a run nor remove its temporary addresses. Nothing is done then.
    std::thread watcher;
    try {
        watcher = StartThread([stops] { WatchSignals(stops); });
    } catch (const std::system_error& e) {
        Say("kestrel-cli: cannot start a thread: " + e.code().message() + "\n");
        return 1;
    }
    std::ios::sync_with_stdio(true);
    const std::vector<std::string> args(argv + 1, argv + argc);
    int status = cli::Run(args, std::cout, std::cerr, DescribeTerminal(), fleetStop);
    std::cout.flush();
    if (SayLeftBehind() && status == cli::kExitSuccess) {
        status = cli::kExitCameraFailed;
    }
    finished.store(true);
    watcher.join();
    return status;
}
