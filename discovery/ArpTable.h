#pragma once
// The workstation's ARP table: read it, and delete the entries of one address.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One neighbour entry, laid out as the 24-byte row the table was first read as.
struct MIB_IPNETROW {
    uint32_t dwIndex = 0;        // interface index
    uint32_t dwPhysAddrLen = 0;  // bytes used of bPhysAddr
    uint8_t bPhysAddr[8] = {};
    uint32_t dwAddr = 0;  // IPv4 address, network byte order
    uint32_t dwType = 0;  // one of the MIB_IPNET_TYPE values below
};
static_assert(sizeof(MIB_IPNETROW) == 24);

enum : uint32_t {
    MIB_IPNET_TYPE_OTHER = 1,
    MIB_IPNET_TYPE_INVALID = 2,
    MIB_IPNET_TYPE_DYNAMIC = 3,
    MIB_IPNET_TYPE_STATIC = 4,
};

// The two ARP operations of the operating system.
class ArpPlatform {
public:
    virtual ~ArpPlatform() = default;
    // The IPv4 neighbours in the order listed; false when they cannot be read.
    virtual bool ListEntries(std::vector<MIB_IPNETROW>& rows) = 0;
    // False when refused.
    virtual bool DeleteEntry(const MIB_IPNETROW& row) = 0;
};

std::unique_ptr<ArpPlatform> MakeNetlinkArpPlatform();
// The same, but deleting through the helper kestrel-netadmin at `helper`.
std::unique_ptr<ArpPlatform> MakeHelperArpPlatform(const std::string& helper);
// Direct when this process has CAP_NET_ADMIN; else through the installed
// helper when this user may run it; else direct, so that deletions are refused.
std::unique_ptr<ArpPlatform> MakeSystemArpPlatform();

// A copy of the table; empty when it cannot be read.
std::vector<MIB_IPNETROW> ReadArpTable();
std::vector<MIB_IPNETROW> ReadArpTable(ArpPlatform& platform);

// Deletes every entry the kernel learned (not permanent or no-ARP ones) of
// the dotted address (text that does not parse stands for 255.255.255.255);
// returns how many the platform deleted.
int DeleteArpEntries(const std::string& address);
int DeleteArpEntries(const std::string& address, ArpPlatform& platform);
