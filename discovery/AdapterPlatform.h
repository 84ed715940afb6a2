#pragma once
// The three adapter operations PhantomIps needs from the operating system:
// list the adapters with their IPv4 addresses, add an address to an adapter
// and get a handle for it, delete an address by its handle.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/AddressLabel.h"

struct AdapterAddress {
    uint32_t context = 0;  // stable handle of this address on this adapter
    uint32_t address = 0;  // network byte order
    uint32_t mask = 0;     // network byte order
};

struct AdapterInfo {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::vector<AdapterAddress> addresses;  // in ascending context order
};

class AdapterPlatform {
public:
    virtual ~AdapterPlatform() = default;
    // False when the adapters cannot be read.
    virtual bool ListAdapters(std::vector<AdapterInfo>& adapters) = 0;
    // Address and mask in network byte order. False when refused.
    virtual bool AddAddress(uint32_t index, uint32_t address, uint32_t mask, uint32_t& context) = 0;
    virtual bool DeleteAddress(uint32_t context) = 0;
};

// Adapters are the links with IPv4 addresses (loopback left out); the index is
// the ifindex. Added addresses carry the label of KestrelAddressLabel.
std::unique_ptr<AdapterPlatform> MakeNetlinkAdapterPlatform();
// The same, but adding and deleting through the helper kestrel-netadmin at `helper`.
std::unique_ptr<AdapterPlatform> MakeHelperAdapterPlatform(const std::string& helper);
// Direct when this process has CAP_NET_ADMIN; else through the installed
// helper when this user may run it; else direct, so that changes are refused.
std::unique_ptr<AdapterPlatform> MakeSystemAdapterPlatform();
