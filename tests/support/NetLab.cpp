/*
 * Builds throwaway Linux networks by running the ip tool: a NetLab object makes named namespaces,
 * joins them with veth pairs and bridges, and deletes the namespaces when it is destroyed. The
 * names carry the process id, by which a later lab recognises leftovers of a process that is gone.
 * RunIn puts a short-lived thread into a named namespace, while RunIsolated forks a child that
 * gets an unnamed one and hands its result back through a pipe. Set-up commands throw when they
 * fail; deletions ignore failure.
 */
#include "tests/support/NetLab.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/Process.h"

namespace lab {
namespace {

const std::string kPrefix = "kdisc-";
// Shared by the labs of this process, so that two of them asking for the same role still get
// different names.
std::atomic<int> labCounter{0};

// "ip -n <ns> <args>" as a command line; `args` are words without quoting.
std::vector<std::string> IpArgv(const std::string& ns, const std::string& args) {
    std::vector<std::string> argv{NetLab::IpProgram(), "-n", ns};
    std::istringstream words(args);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    return argv;
}

// The text goes out in a single write because the kernel takes a user namespace's id map only
// once. The file must already exist.
bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new network namespace starts with lo down. The flags are read first and written back with
// IFF_UP added, so the others keep their values.
bool LoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Empty on success, else why the calling process got no namespace of its own.
std::string EnterOwnNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the privilege, a user namespace of our own grants it.
        const uid_t uid = ::getuid();
        // Both ids are read before the unshare, since inside the new user namespace they show as
        // the overflow id until the maps are written.
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        // The order matters: without privilege the kernel accepts gid_map only after setgroups is
        // denied. The map "0 1000 1" makes outer user 1000 root inside, for that single id.
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "cannot map the user namespace";
        }
    }
    return LoopbackUp() ? "" : "cannot bring loopback up";
}

// Namespaces of test processes that are gone: "kdisc-<pid>-...".
void SweepStale() {
    // The folder is missing until a named namespace is first made, and then there is nothing to
    // sweep.
    DIR* dir = opendir("/run/netns");
    if (!dir) {
        return;
    }
    std::vector<std::string> stale;
    // Names are gathered first and deleted after closedir, so the folder does not change while it
    // is being read.
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        // strtol stops at the next dash: "kdisc-4321-0-cam" gives 4321. A name without a number
        // gives 0 and is left alone.
        long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM would
        // mean it lives under another user.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : stale) {
        proc::Status({NetLab::IpProgram(), "netns", "del", name});
    }
}

}  // namespace

NetLab::NetLab() {
    SweepStale();
}

NetLab::~NetLab() {
    // Newest first. Deleting a namespace takes its virtual links along, so they need no removal of
    // their own.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
        proc::Status({NetLab::IpProgram(), "netns", "del", *it});
    }
}

std::string NetLab::IpProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "ip";
}

bool NetLab::Available() {
    // The check starts a program, so its answer is kept for the rest of the process.
    static const bool available =
        geteuid() == 0 && proc::Status({NetLab::IpProgram(), "netns", "list"}) == 0;
    return available;
}

std::vector<std::string> NetLab::Script(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTREL_LAB_SCRIPT, "--camsim", KESTREL_LAB_CAMSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string NetLab::RunIsolated(const std::function<std::string()>& body,
                                std::chrono::seconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    // The child leaves through _exit, so that exit handlers and buffered output copied by the fork
    // do not run or appear twice.
    if (pid == 0) {
        ::alarm(static_cast<unsigned>(limit.count()) + 5);  // never outlive a stuck lab
        ::close(fds[0]);
        std::string result;
        try {
            // Entering the namespace after the fork leaves the parent's own network as it was.
            const std::string reason = EnterOwnNamespace();
            result = reason.empty() ? body() : "skip " + reason;
        } catch (...) {
            result = "child failed";
        }
        [[maybe_unused]] const ssize_t n = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads until end of file, which can come only because the parent closed its copy of the write
    // end above. The time left is worked out anew in each round, so partial reads and signals do
    // not stretch the limit.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        // With no time left this counts as a poll timeout, and the child is killed below.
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
    // Reached after a normal end and after a kill alike, so the child does not stay behind as a
    // zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

// The second lab of process 4321 might get "kdisc-4321-1-cam" for role "cam". SweepStale depends
// on the id standing right behind the prefix.
std::string NetLab::Namespace(const std::string& role) {
    std::string name = kPrefix + std::to_string(getpid()) + "-" +
                       std::to_string(labCounter.fetch_add(1)) + "-" + role;
    if (proc::Status({NetLab::IpProgram(), "netns", "add", name}) != 0) {
        throw std::runtime_error("cannot add namespace " + name);
    }
    // Recorded before the loopback command, so the destructor deletes the namespace even when that
    // command throws.
    namespaces_.push_back(name);
    Ip(name, "link set lo up");
    return name;
}

void NetLab::Veth(const std::string& nsA, const std::string& ifA, const std::string& nsB,
                  const std::string& ifB) {
    // The peer is created directly in nsB. Both namespaces must exist by then, and each end is
    // brought up below because a veth carries traffic only with both up.
    Ip(nsA, "link add " + ifA + " type veth peer name " + ifB + " netns " + nsB);
    Ip(nsA, "link set " + ifA + " up");
    Ip(nsB, "link set " + ifB + " up");
}

void NetLab::Bridge(const std::string& ns, const std::string& name) {
    Ip(ns, "link add " + name + " type bridge");
    Ip(ns, "link set " + name + " up");
}

void NetLab::Attach(const std::string& ns, const std::string& port, const std::string& bridge) {
    // The bridge must have been made before, and in the same namespace, as the command runs in one
    // namespace only.
    Ip(ns, "link set " + port + " master " + bridge);
}

void NetLab::Ip(const std::string& ns, const std::string& args) {
    IpOutput(ns, args);
}

std::string NetLab::IpOutput(const std::string& ns, const std::string& args) {
    // A non-zero exit status becomes an exception that carries the tool's error text.
    const proc::Outcome o = proc::Run(IpArgv(ns, args));
    if (o.status != 0) {
        throw std::runtime_error("failed: ip -n " + ns + " " + args + ": " + o.err);
    }
    return o.out;
}

void RunIn(const std::string& ns, const std::function<void()>& body) {
    std::exception_ptr failure;
    // setns changes the network of the calling thread only, so a separate thread enters and the
    // caller stays where it was. Sockets keep the namespace they were opened in after this thread
    // ends. The join below keeps the captured references valid.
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
            // An exception leaving a thread's function would end the program, so it is carried
            // over to the caller.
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
    // Version 3 spreads the capabilities over several 32-bit words. The current sets are read
    // first because capset replaces them all.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        throw std::runtime_error("capget failed");
    }
    // Only the effective bit is cleared; the permitted set stays, so the thread could raise the
    // capability again.
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    if (syscall(SYS_capset, &header, data) != 0) {
        throw std::runtime_error("capset failed");
    }
}

}  // namespace lab
