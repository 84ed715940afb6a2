#pragma once
// The three changes Kestrel makes to the network, each checked by the policy
// against the workstation as it is at that moment and done over rtnetlink:
// used by kestrel-netadmin, and by the programs when they hold the right.

#include <cstdint>
#include <functional>
#include <string>

namespace netadmin {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

struct Outcome {
    int status = kDone;
    std::string out;  // what a caller reads: the count of deleted entries
    std::string err;  // why it was refused, without a program name
};

// The folder of the locks that keep changes of temporary addresses one at a
// time in each network namespace. The package makes it, root:kestrel 0770,
// so only the group's members can take a lock.
inline constexpr char kLockFolder[] = "/run/kestrel";

// The helper needs the folder; a program that holds the right itself works
// also where the package is not installed, and then goes on without a lock.
enum class LockFolder { Required, IfPresent };

// Called with true right before a request that changes the network and
// with false right after it.
using Privilege = std::function<void(bool)>;

// `host`/24 on `ifname`, labelled as Kestrel's, when the policy allows it.
// Adds and removes of one network namespace are done one at a time; one
// that cannot get the lock is refused.
Outcome AddTemporaryAddress(const std::string& ifname, uint32_t host, const Privilege& privilege,
                            LockFolder folder);
// The labelled `host`/24 of `ifname` alone: other addresses of its network stay.
Outcome RemoveTemporaryAddress(const std::string& ifname, uint32_t host, const Privilege& privilege,
                               LockFolder folder);
// The entries of `host` that the kernel learned itself; on `ifname` only
// when it is not empty.
Outcome DeleteNeighbours(uint32_t host, const std::string& ifname, const Privilege& privilege);

}  // namespace netadmin
