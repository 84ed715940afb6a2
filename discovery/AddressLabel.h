#pragma once
// What marks an address as one of Kestrel's temporary addresses, shared by
// the library and by kestrel-netadmin, which removes only addresses so marked.

#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <string>

// "<ifname>:kestrel", the marker shortened so the label fits the kernel's 15
// characters; the bare interface name when even ":k" does not fit.
inline std::string KestrelAddressLabel(const std::string& ifname) {
    // The kernel keeps labels of at most 15 characters, and `ip` shows an
    // address under its label only when the label starts with the link name.
    constexpr size_t kMaxLabel = IFNAMSIZ - 1;
    const std::string marker = ":kestrel";
    if (ifname.size() + 2 > kMaxLabel) {
        return ifname;
    }
    return ifname + marker.substr(0, std::min(marker.size(), kMaxLabel - ifname.size()));
}

// True when the label of an address on `ifname` marks it as temporary; never
// for an interface whose name leaves no room for the marker.
inline bool IsKestrelAddressLabel(const std::string& ifname, const std::string& label) {
    return KestrelAddressLabel(ifname) != ifname && label == KestrelAddressLabel(ifname);
}

// The temporary addresses are /24 hosts taken upward from just above 1.1.1.3
// and below 223.255.255.254, never ending in .0, .1, .2 or .255. Host order.
constexpr uint32_t kTemporaryLowest = 0x01010103;
constexpr uint32_t kTemporaryHighest = 0xDFFFFFFE;
constexpr unsigned kTemporaryPrefix = 24;

inline bool IsTemporaryCandidate(uint32_t host) {
    const uint32_t last = host & 0xFF;
    const uint32_t first = host >> 24;
    return host > kTemporaryLowest && host <= kTemporaryHighest && last >= 3 && last != 255 &&
           first != 127;
}
