// The connect time-out needs an address that nobody answers. The test makes
// it in a network namespace of its own: a child process leaves the machine's
// namespace, brings up a veth pair with 10.253.1.1/24 and a fixed neighbour
// entry for 10.253.1.2, whose frames the other end drops. The namespace goes
// away with the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "settings/HttpClient.h"

extern char** environ;

namespace {

constexpr const char* kSilentAddress = "10.253.1.2";

bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

const char* IpTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "ip";
}

bool RunIp(std::vector<const char*> args) {
    args.insert(args.begin(), "ip");
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, IpTool(), &actions, nullptr,
                                  const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Empty on success, else why the lab could not be made.
std::string EnterLabNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the privilege, a user namespace of our own grants it.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "cannot map the user namespace";
        }
    }
    const bool ok = RunIp({"link", "set", "lo", "up"}) &&
                    RunIp({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) &&
                    RunIp({"addr", "add", "10.253.1.1/24", "dev", "kv0"}) &&
                    RunIp({"link", "set", "kv0", "up"}) && RunIp({"link", "set", "kv1", "up"}) &&
                    RunIp({"neigh", "replace", kSilentAddress, "lladdr", "02:00:00:00:00:02", "dev",
                           "kv0", "nud", "permanent"});
    return ok ? "" : "ip could not set up the lab namespace";
}

std::string LabChild() {
    if (const std::string reason = EnterLabNamespace(); !reason.empty()) {
        return "skip " + reason;
    }
    const auto real = CreateHttpClient();
    real->SetHost(kSilentAddress);
    RecordingClient client(*real);
    try {
        HttpGetOnce(client, "/get?model", 500);
        return "no exception";
    } catch (const EIdConnectTimeout& e) {
        return "timeout '" + e.message() + "' disconnects=" + std::to_string(client.disconnects) +
               " connected=" + std::to_string(client.Connected());
    } catch (const Exception& e) {
        return "other '" + e.message() + "'";
    }
}

// Runs LabChild in a child process and returns what it reported.
std::string RunInChild() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);  // never outlive a stuck lab
        ::close(fds[0]);
        std::string result;
        try {
            result = LabChild();
        } catch (...) {
            result = "child failed";
        }
        [[maybe_unused]] const ssize_t n = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            result = "child did not finish";
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

TEST(HttpClientLab, ConnectToAnAddressWithoutHostTimesOut) {
    const std::string result = RunInChild();
    if (result.starts_with("skip ")) {
        GTEST_SKIP() << result.substr(5);
    }
    EXPECT_EQ(result, "timeout 'Connect timed out.' disconnects=0 connected=0");
}

}  // namespace
