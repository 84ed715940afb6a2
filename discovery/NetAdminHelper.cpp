/*
 * Locates the privileged helper program, runs it and passes on its reasons for refusing. A run
 * spawns the child with its standard error on a pipe, reads that pipe to its end, then collects
 * the exit status, which alone decides success. Refusal texts go to one process-wide sink, or to
 * standard error while none is set; a mutex guards both ways.
 */
#include "discovery/NetAdminHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>

namespace netadmin {

bool HasNetAdmin() {
    // Pid 0 means the calling thread. Version 3 of the interface fills two 32-bit sets, so a
    // single element here would be overrun; CAP_NET_ADMIN, number 12, is bit 12 of the first.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::optional<std::string> FindHelper() {
    char self[PATH_MAX] = {};
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string path(self, static_cast<size_t>(length));
    // Keeps the folder with its slash: "/usr/bin/prog" becomes "/usr/bin/", to which the relative
    // path is appended.
    path = path.substr(0, path.rfind('/') + 1) + KESTREL_NETADMIN_FROM_BINDIR;
    if (access(path.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return path;
}

namespace {

std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}

RefusalSink& Sink() {
    static RefusalSink sink;
    return sink;
}

// Reads `fd` to its end, at most 64 KiB and 10 s: the helper answers at once.
std::string ReadAll(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd readable{fd, POLLIN, 0};
    while (text.size() < 65536 && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets the deadline be checked again about every 200 ms even when the
        // helper stays silent.
        const int ready = poll(&readable, 1, 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace

void SetRefusalSink(RefusalSink sink) {
    std::scoped_lock guard(SinkLock());
    Sink() = std::move(sink);
}

void ReportRefusal(const std::string& text) {
    if (text.empty()) {
        return;
    }
    // The lock is held while the sink runs, so a sink must not call ReportRefusal or
    // SetRefusalSink: the mutex is not recursive.
    std::scoped_lock guard(SinkLock());
    if (Sink()) {
        Sink()(text);
        return;
    }
    // The same refusal for each of a run of candidates is said once.
    static std::string last;
    if (text != last) {
        last = text;
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    }
}

bool RunHelper(const std::string& helper, const std::vector<std::string>& args,
               std::string* refusal) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(helper.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The child gets none of this process's environment variables.
    char* environment[] = {nullptr};

    // Its reason for a refusal comes back through a pipe; nothing else of
    // this process reaches it.
    int err[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as its
    // standard error stays open.
    if (pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading, or the pipe would not reach its end when the
    // helper exits.
    close(err[1]);
    if (spawned != 0) {
        close(err[0]);
        return false;
    }
    // Reading comes before waiting, since a helper blocked on a full pipe would not exit.
    std::string text = ReadAll(err[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (refusal) {
        // The first line is the reason; a usage text may follow it.
        *refusal = done ? std::string() : text.substr(0, text.find('\n'));
    }
    return done;
}

}  // namespace netadmin
