#include "tests/support/NetLab.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace lab {
namespace {

const std::string kPrefix = "kdisc-";
std::atomic<int> labCounter{0};

int Shell(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces of test processes that are gone: "kdisc-<pid>-...".
void SweepStale() {
    DIR* dir = opendir("/run/netns");
    if (!dir) {
        return;
    }
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : stale) {
        Shell("ip netns del " + name);
    }
}

}  // namespace

NetLab::NetLab() {
    SweepStale();
}

NetLab::~NetLab() {
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
        Shell("ip netns del " + *it);
    }
}

bool NetLab::Available() {
    return geteuid() == 0 && Shell("ip -V") == 0;
}

std::string NetLab::Namespace(const std::string& role) {
    std::string name = kPrefix + std::to_string(getpid()) + "-" +
                       std::to_string(labCounter.fetch_add(1)) + "-" + role;
    if (Shell("ip netns add " + name) != 0) {
        throw std::runtime_error("cannot add namespace " + name);
    }
    namespaces_.push_back(name);
    Ip(name, "link set lo up");
    return name;
}

void NetLab::Veth(const std::string& nsA, const std::string& ifA, const std::string& nsB,
                  const std::string& ifB) {
    Ip(nsA, "link add " + ifA + " type veth peer name " + ifB + " netns " + nsB);
    Ip(nsA, "link set " + ifA + " up");
    Ip(nsB, "link set " + ifB + " up");
}

void NetLab::Bridge(const std::string& ns, const std::string& name) {
    Ip(ns, "link add " + name + " type bridge");
    Ip(ns, "link set " + name + " up");
}

void NetLab::Attach(const std::string& ns, const std::string& port, const std::string& bridge) {
    Ip(ns, "link set " + port + " master " + bridge);
}

void NetLab::Ip(const std::string& ns, const std::string& args) {
    std::string command = "ip -n " + ns + " " + args;
    if (Shell(command) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string NetLab::IpOutput(const std::string& ns, const std::string& args) {
    std::string command = "ip -n " + ns + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("failed: " + command);
    }
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, n);
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return out;
}

void RunIn(const std::string& ns, const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                throw std::runtime_error("cannot open namespace " + ns);
            }
            int rc = setns(fd, CLONE_NEWNET);
            close(fd);
            if (rc != 0) {
                throw std::runtime_error("cannot enter namespace " + ns);
            }
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void DropNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        throw std::runtime_error("capget failed");
    }
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    if (syscall(SYS_capset, &header, data) != 0) {
        throw std::runtime_error("capset failed");
    }
}

}  // namespace lab
