#pragma once
// Which addresses a discovery reply may send the search to. Anyone on the
// segment can answer the probe, so a reply is taken at its word only as far
// as it can do no harm.

#include <cstdint>
#include <vector>

// An IPv4 network of the workstation's adapters, both in network byte order.
struct LocalNetwork {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
};

// The four bytes of an address as a reply carries them (dotted order).
std::uint32_t AddressOf(const std::uint8_t ip[4]);

// A named address the search may talk to: not 0/8, not loopback (127/8),
// not multicast (224/4) and not the limited broadcast 255.255.255.255.
bool UnicastNamedAddress(const std::uint8_t ip[4]);

// True when `address` (network byte order) lies on one of `networks`.
bool OnLocalNetwork(std::uint32_t address, const std::vector<LocalNetwork>& networks);

// The networks of the workstation's adapters (temporary addresses
// included); empty when the adapters cannot be read.
std::vector<LocalNetwork> WorkstationNetworks();
