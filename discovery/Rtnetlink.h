#pragma once
// A small rtnetlink client of its own (no library that reads the environment),
// for the few requests that change the network: read the links, addresses and
// neighbours, add and remove one address, delete one neighbour entry. Only libc.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/NetAdminPolicy.h"

namespace netadmin {

class Rtnetlink {
public:
    Rtnetlink();
    ~Rtnetlink();
    Rtnetlink(const Rtnetlink&) = delete;
    Rtnetlink& operator=(const Rtnetlink&) = delete;

    // Empty when the socket is usable; else why not.
    const std::string& Problem() const { return problem_; }

    // Sends a request and returns the kernel's answer: 0 or an errno value.
    int Request(std::vector<char>& message);
    // Calls `each` for every object of a dump; false when it cannot be read.
    bool Dump(std::vector<char>& message, const std::function<void(const nlmsghdr*)>& each);

private:
    bool Send(std::vector<char>& message, uint16_t flags);
    void Receive(const std::function<bool(const nlmsghdr*)>& each);

    int fd_ = -1;
    uint32_t seq_ = 0;
    std::string problem_;
    std::vector<char> buffer_;
};

// Reads the links and IPv4 addresses; false when they cannot be read.
bool ReadWorkstation(Rtnetlink& rt, netpolicy::Workstation& workstation);

// The IPv4 neighbour entries of `host` (host order).
bool ReadNeighbours(Rtnetlink& rt, uint32_t host, std::vector<netpolicy::Neighbour>& entries);

// The requests that change something; each returns 0 or an errno value.
// `label` as the kernel keeps it.
int AddAddress(Rtnetlink& rt, int index, uint32_t host, const std::string& label);
int RemoveAddress(Rtnetlink& rt, const netpolicy::Address& address);
int DeleteNeighbour(Rtnetlink& rt, int index, uint32_t host);

// The interface's promote_secondaries setting: 0 or 1, -1 when unknown.
int PromoteSecondaries(Rtnetlink& rt, int index);
int SetPromoteSecondaries(Rtnetlink& rt, int index, uint32_t value);

}  // namespace netadmin
