/*
 * Classifies IPv4 addresses and tests them against the workstation's own networks, with addresses
 * and masks in network byte order throughout.
 */
#include "discovery/ReplyAddress.h"

#include <algorithm>

#include "discovery/AdapterPlatform.h"

std::uint32_t AddressOf(const std::uint8_t ip[4]) {
    std::uint32_t address = 0;
    std::copy_n(ip, 4, reinterpret_cast<std::uint8_t*>(&address));
    return address;
}

bool UnicastNamedAddress(const std::uint8_t ip[4]) {
    // Excludes 0.x.x.x, loopback, and multicast, whose first byte is 224 to 239: 239 & 0xF0 is
    // 0xE0.
    if (ip[0] == 0 || ip[0] == 127 || (ip[0] & 0xF0) == 0xE0) {
        return false;
    }
    return !(ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255);
}

bool OnLocalNetwork(std::uint32_t address, const std::vector<LocalNetwork>& networks) {
    return std::any_of(networks.begin(), networks.end(), [address](const LocalNetwork& network) {
        // A zero mask would match every address, so such a network is skipped.
        return network.mask != 0 && (address & network.mask) == (network.address & network.mask);
    });
}

std::vector<LocalNetwork> WorkstationNetworks() {
    std::vector<LocalNetwork> networks;
    std::vector<AdapterInfo> adapters;
    // Listing needs no right, so no helper is looked for. A failed listing gives an empty result,
    // for which OnLocalNetwork returns false.
    const std::unique_ptr<AdapterPlatform> platform = MakeNetlinkAdapterPlatform();
    if (!platform || !platform->ListAdapters(adapters)) {
        return networks;
    }
    for (const AdapterInfo& adapter : adapters) {
        for (const AdapterAddress& address : adapter.addresses) {
            networks.push_back({address.address, address.mask});
        }
    }
    return networks;
}
