#include "discovery/NetAdminOperations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "discovery/AddressLabel.h"
#include "discovery/NetAdminPolicy.h"
#include "discovery/Rtnetlink.h"

namespace netadmin {

namespace {

using netpolicy::Dotted;

// One change of temporary addresses at a time in a network namespace: an
// flock on a file named after the namespace's inode, in a folder only root
// and the group may enter, so no other user can hold it. The kernel frees
// the lock when its holder ends, however it ends.
class ChangeLock {
public:
    ChangeLock(LockFolder folder, std::chrono::milliseconds wait) {
        struct stat ns {};
        if (stat("/proc/self/ns/net", &ns) != 0) {
            problem_ =
                std::string("refused: cannot tell the network namespace: ") + std::strerror(errno);
            return;
        }
        const int dir = open(kLockFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            if (errno == ENOENT && folder == LockFolder::IfPresent) {
                return;  // an installation without the package; the check after an add holds
            }
            problem_ = errno == ENOENT ? std::string("refused: the folder ") + kLockFolder +
                                             " is missing; the kestrel package makes it at boot "
                                             "(systemd-tmpfiles --create kestrel.conf)"
                                       : std::string("refused: cannot open the folder ") +
                                             kLockFolder + ": " + std::strerror(errno);
            return;
        }
        const std::string name = "netns-" + std::to_string(ns.st_ino) + ".lock";
        // Read-only is enough for flock; no link is followed, nothing blocks.
        // Whoever makes the file lets every user who may enter the folder
        // read it, whatever their umask and primary group.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        fd_ = openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd_ >= 0) {
            fchmod(fd_, 0644);
        } else if (errno == EEXIST) {
            fd_ = openat(dir, name.c_str(), kFlags);
        }
        const int error = errno;
        close(dir);
        struct stat file {};
        if (fd_ < 0 || fstat(fd_, &file) != 0 || !S_ISREG(file.st_mode)) {
            problem_ = std::string("refused: cannot open the lock ") + kLockFolder + "/" + name +
                       ": " + (fd_ < 0 ? std::strerror(error) : "not a regular file");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (int attempt = 0; attempt < 10000; ++attempt) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                problem_ = std::string("refused: cannot lock ") + kLockFolder + "/" + name + ": " +
                           std::strerror(errno);
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        problem_ = "refused: another change of the temporary addresses is under way";
    }
    ~ChangeLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    // Empty when the lock is held, or not needed.
    const std::string& Problem() const { return problem_; }

private:
    int fd_ = -1;
    std::string problem_;
};

// An add is quick to give way; a removal waits longer, since what it fails
// to remove stays on the workstation.
constexpr std::chrono::milliseconds kAddWait{2000};
constexpr std::chrono::milliseconds kRemoveWait{6000};

Outcome Refused(std::string why) {
    return {kRefused, {}, std::move(why)};
}

constexpr char kUnreadable[] = "cannot read the addresses of the workstation";

// The workstation as netlink shows it now; the reason when it cannot be read.
std::string ReadNow(Rtnetlink& rt, netpolicy::Workstation& workstation) {
    if (!rt.Problem().empty()) {
        return rt.Problem();
    }
    return ReadWorkstation(rt, workstation) ? std::string() : kUnreadable;
}

// Runs `request` with the right raised.
int Privileged(const Privilege& privilege, const std::function<int()>& request) {
    if (privilege) {
        privilege(true);
    }
    const int answer = request();
    if (privilege) {
        privilege(false);
    }
    return answer;
}

}  // namespace

Outcome AddTemporaryAddress(const std::string& ifname, uint32_t host, const Privilege& privilege,
                            LockFolder folder) {
    const ChangeLock lock(folder, kAddWait);
    if (!lock.Problem().empty()) {
        return Refused(lock.Problem());
    }
    Rtnetlink rt;
    netpolicy::Workstation workstation;
    if (const std::string problem = ReadNow(rt, workstation); !problem.empty()) {
        return Refused(problem);
    }
    const std::string why = netpolicy::CheckAdd(workstation, ifname, host);
    if (!why.empty()) {
        return Refused(why);
    }
    const netpolicy::Link link = *netpolicy::FindLink(workstation, ifname);
    const int error = Privileged(privilege, [&] {
        return AddAddress(rt, link.index, host, KestrelAddressLabel(link.name));
    });
    if (error) {
        return Refused("cannot add " + Dotted(host) + "/24 to " + link.name + ": " +
                       std::strerror(error));
    }
    // Another add at the same moment may have passed the same checks: of
    // two, at least the later one sees the other here and takes itself back.
    std::string late;
    if (!ReadWorkstation(rt, workstation)) {
        late = kUnreadable;
    } else {
        late = netpolicy::CheckAdded(workstation, ifname, host);
    }
    if (!late.empty()) {
        netpolicy::Address added;
        added.index = link.index;
        added.local = host;
        added.prefix = kTemporaryPrefix;
        added.label = KestrelAddressLabel(link.name);
        Privileged(privilege, [&] { return RemoveAddress(rt, added); });
        return Refused(late);
    }
    return {};
}

Outcome RemoveTemporaryAddress(const std::string& ifname, uint32_t host, const Privilege& privilege,
                               LockFolder folder) {
    const ChangeLock lock(folder, kRemoveWait);
    if (!lock.Problem().empty()) {
        return Refused(lock.Problem());
    }
    Rtnetlink rt;
    netpolicy::Workstation workstation;
    if (const std::string problem = ReadNow(rt, workstation); !problem.empty()) {
        return Refused(problem);
    }
    const netpolicy::Address* target = nullptr;
    const std::string why = netpolicy::CheckRemove(workstation, ifname, host, target);
    if (!why.empty()) {
        return Refused(why);
    }
    const netpolicy::Address address = *target;
    const std::string text = Dotted(host) + "/24";
    // Removing the first address of a network removes the others of that
    // network with it, unless the interface promotes them: so it does, for
    // this one removal.
    const uint32_t mask = netpolicy::MaskOf(address.prefix);
    bool others = false;
    for (const netpolicy::Address& a : workstation.addresses) {
        others = others || (a.index == address.index && a.local != address.local &&
                            (a.local & mask) == (address.local & mask));
    }
    const int promote = others ? PromoteSecondaries(rt, address.index) : 1;
    if (promote < 0) {
        return Refused("refused: cannot tell whether " + ifname + " keeps the other addresses of " +
                       Dotted(address.local & mask) + "/24");
    }
    int error = 0;
    Privileged(privilege, [&] {
        if (promote == 0 && (error = SetPromoteSecondaries(rt, address.index, 1)) != 0) {
            return error;
        }
        error = RemoveAddress(rt, address);
        if (promote == 0) {
            SetPromoteSecondaries(rt, address.index, 0);
        }
        return error;
    });
    if (error) {
        return Refused("cannot remove " + text + " from " + ifname + ": " + std::strerror(error));
    }
    return {};
}

Outcome DeleteNeighbours(uint32_t host, const std::string& ifname, const Privilege& privilege) {
    Rtnetlink rt;
    if (!rt.Problem().empty()) {
        return Refused(rt.Problem());
    }
    int only = 0;
    if (!ifname.empty()) {
        netpolicy::Workstation workstation;
        if (!ReadWorkstation(rt, workstation)) {
            return Refused("cannot read the interfaces of the workstation");
        }
        const netpolicy::Link* link = netpolicy::FindLink(workstation, ifname);
        if (!link) {
            return Refused("refused: no interface \"" + ifname + "\"");
        }
        only = link->index;
    }
    std::vector<netpolicy::Neighbour> entries;
    if (!ReadNeighbours(rt, host, entries)) {
        return Refused("cannot read the neighbour table");
    }
    int deleted = 0;
    int kept = 0;
    for (const netpolicy::Neighbour& entry : entries) {
        if (only != 0 && entry.index != only) {
            continue;
        }
        if (!netpolicy::MayDeleteNeighbour(entry)) {
            ++kept;
            continue;
        }
        if (Privileged(privilege, [&] { return DeleteNeighbour(rt, entry.index, host); }) == 0) {
            ++deleted;
        }
    }
    Outcome outcome;
    outcome.out = std::to_string(deleted) + "\n";
    if (deleted == 0) {
        outcome.status = kRefused;
        outcome.err = kept ? "refused: the neighbour entries of " + Dotted(host) +
                                 " are permanent or were not learned by the kernel"
                           : "no neighbour entry of " + Dotted(host) + " was deleted";
    }
    return outcome;
}

}  // namespace netadmin
