#include "discovery/NetAdminOperations.h"

#include <sys/socket.h>
#include <sys/un.h>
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

// One change of addresses at a time in a network namespace: a name in the
// namespace's own abstract socket space, which the kernel frees when its
// holder ends, however it ends. Any user can take that name, so the wait is
// short and an add is checked again after it is done, lock or no lock.
class ChangeLock {
public:
    ChangeLock() {
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        constexpr char kName[] = "kestrel-netadmin";
        std::memcpy(name.sun_path + 1, kName, sizeof kName - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName);
        for (int attempt = 0; attempt < 200 && !held_; ++attempt) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) {
                return;
            }
            held_ = bind(fd_, reinterpret_cast<sockaddr*>(&name), length) == 0;
            if (!held_) {
                close(fd_);
                fd_ = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~ChangeLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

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

Outcome AddTemporaryAddress(const std::string& ifname, uint32_t host, const Privilege& privilege) {
    const ChangeLock lock;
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

Outcome RemoveTemporaryAddress(const std::string& ifname, uint32_t host,
                               const Privilege& privilege) {
    ChangeLock lock;
    if (!lock.Held()) {
        return Refused("refused: another change of the temporary addresses is under way");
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
