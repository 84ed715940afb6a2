/*
 * Decides, from a snapshot of links and addresses, which temporary address may be added or removed
 * and which neighbour entries may be deleted. It changes nothing itself: the checks return an
 * empty string for yes and a reason for no. An add is judged by computing the next free address
 * from the networks in use and demanding exactly that one; a second check takes a fresh snapshot
 * after the add. Addresses are in host byte order, so masks and comparisons work on plain numbers.
 */
#include "discovery/NetAdminPolicy.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>

#include <algorithm>

#include "discovery/AddressLabel.h"

namespace netpolicy {

namespace {

// Bounds the search in NextTemporary; when it runs out, the answer is 0, as for no free address.
constexpr int kMaxNextPasses = 32768;

// The widest mask among the addresses of one link, as a prefix; 0 when none.
unsigned WidestPrefix(const Workstation& workstation, int index) {
    unsigned widest = 0;
    for (const Address& a : workstation.addresses) {
        // A smaller prefix is a wider mask: /24 and /16 on one link give 16. Prefix 0 is passed
        // over, because 0 stands for "none" here.
        if (a.index == index && a.prefix > 0 && (widest == 0 || a.prefix < widest)) {
            widest = a.prefix;
        }
    }
    return widest;
}

// True when the link needs a temporary address: all its addresses lie in one
// network, and another link has an address in that network under `mask`.
bool NeedsTemporary(const Workstation& workstation, const Link& link, uint32_t mask) {
    const uint32_t own = MaskOf(WidestPrefix(workstation, link.index));
    std::optional<uint32_t> network;
    for (const Address& a : workstation.addresses) {
        if (a.index != link.index) {
            continue;
        }
        if (network && *network != (a.local & own)) {
            return false;
        }
        network = a.local & own;
    }
    if (!network) {
        return false;
    }
    for (const Link& other : workstation.links) {
        if (other.index == link.index || other.loopback) {
            continue;
        }
        for (const Address& a : workstation.addresses) {
            if (a.index == other.index && (a.local & mask) == (*network & mask)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

uint32_t MaskOf(unsigned prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is answered apart; prefixes above 32
    // count as 32. For 24 the shift is 8, giving 0xFFFFFF00.
    return prefix == 0 ? 0 : ~uint32_t{0} << (32 - std::min(prefix, 32u));
}

std::string Dotted(uint32_t host) {
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
           std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

std::optional<uint32_t> ParseAddress(const std::string& text) {
    in_addr parsed{};
    if (text.size() > 15 || inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    return ntohl(parsed.s_addr);
}

std::optional<uint32_t> ParseTemporary(const std::string& text) {
    const size_t slash = text.find('/');
    // The text after the slash must be exactly "24"; "/024" or a missing prefix is rejected.
    if (slash == std::string::npos || text.substr(slash + 1) != std::to_string(kTemporaryPrefix)) {
        return std::nullopt;
    }
    return ParseAddress(text.substr(0, slash));
}

bool IsInterfaceName(const std::string& name) {
    bool printable = !name.empty() && name.size() < IFNAMSIZ;
    for (char c : name) {
        // Leaves out spaces, control characters and bytes beyond ASCII, and also ':', which
        // separates the name from the marker in a label.
        printable = printable && c > ' ' && c < 127 && c != '/' && c != ':';
    }
    return printable;
}

Networks NetworksOf(const Workstation& workstation) {
    Networks networks;
    for (const Link& link : workstation.links) {
        const uint32_t own = MaskOf(WidestPrefix(workstation, link.index));
        // As numbers, wider masks are smaller: 0xFFFF0000 (/16) is below 0xFFFFFF00 (/24). The
        // minimum over the links is therefore the widest mask.
        if (!link.loopback && own != 0 && (networks.mask == 0 || own < networks.mask)) {
            networks.mask = own;
        }
    }
    for (const Link& link : workstation.links) {
        if (link.loopback || WidestPrefix(workstation, link.index) == 0) {
            continue;
        }
        for (const Address& a : workstation.addresses) {
            if (a.index == link.index) {
                networks.numbers.insert(a.local & networks.mask);
            }
        }
    }
    return networks;
}

uint32_t NextTemporary(uint32_t after, const std::set<uint32_t>& networks, uint32_t mask) {
    const uint32_t g = mask;
    uint32_t candidate;
    if (after < kTemporaryLowest) {
        candidate = kTemporaryLowest + 1;
    } else if (after < kTemporaryHighest) {
        candidate = after + 1;
    } else {
        return 0;
    }
    auto cursor = networks.begin();
    // Networks below the candidate can no longer hold it; without skipping
    // them the cursor would stop at a smaller network and let a candidate in
    // a known network through.
    auto skipBelow = [&] {
        while (cursor != networks.end() && (*cursor & g) < (candidate & g)) {
            ++cursor;
        }
    };
    uint32_t result = 0;
    for (int passes = 0; result == 0 && candidate < kTemporaryHighest && passes < kMaxNextPasses;
         ++passes) {
        skipBelow();
        while (cursor != networks.end() && (*cursor & g) == (candidate & g)) {
            // Setting all host bits and adding one gives the first address of the following
            // network.
            candidate = (candidate | ~g) + 1;
            ++cursor;
        }
        // A last byte of 255 steps into the next /24 and on to .3, so the candidate may have
        // entered a known network; that is why the cursor is compared again below.
        while ((candidate < kTemporaryHighest && (candidate & 0xFF) < 3) ||
               (candidate & 0xFF) == 255) {
            ++candidate;
        }
        if ((candidate >> 24) == 127) {
            candidate = uint32_t{128} << 24;  // the loopback network is no one's to take
            continue;
        }
        skipBelow();
        if (cursor == networks.end() || (*cursor & g) != (candidate & g)) {
            result = candidate;
        }
    }
    // Pushed past the top of the range (into multicast) is no candidate.
    return result <= kTemporaryHighest ? result : 0;
}

uint32_t ChosenTemporary(const Workstation& workstation) {
    const Networks networks = NetworksOf(workstation);
    // A zero mask would put every address into one network, so no search is made.
    if (networks.mask == 0 || networks.numbers.empty()) {
        return 0;
    }
    return NextTemporary(kTemporaryLowest, networks.numbers, networks.mask);
}

// The pointer leads into `workstation`, so it must not be used after the snapshot is read anew.
const Link* FindLink(const Workstation& workstation, const std::string& name) {
    for (const Link& link : workstation.links) {
        if (link.name == name) {
            return &link;
        }
    }
    return nullptr;
}

const Address* KestrelAddressOn(const Workstation& workstation, const Link& link) {
    for (const Address& a : workstation.addresses) {
        if (a.index == link.index && IsKestrelAddressLabel(link.name, a.label)) {
            return &a;
        }
    }
    return nullptr;
}

std::string CheckAdd(const Workstation& workstation, const std::string& ifname, uint32_t host) {
    const Link* link = FindLink(workstation, ifname);
    if (!link) {
        return "refused: no interface \"" + ifname + "\"";
    }
    if (!IsTemporaryCandidate(host)) {
        return "refused: " + Dotted(host) + " is outside the temporary address ranges";
    }
    if (link->loopback) {
        return "refused: " + link->name + " is a loopback interface";
    }
    if (!IsKestrelAddressLabel(link->name, KestrelAddressLabel(link->name))) {
        return "refused: the name of " + link->name + " leaves no room for the label";
    }
    if (const Address* own = KestrelAddressOn(workstation, *link)) {
        return "refused: " + link->name + " already has the temporary address " +
               Dotted(own->local) + "/" + std::to_string(own->prefix);
    }
    // The new network must be one that no address of the workstation shares.
    for (const Address& existing : workstation.addresses) {
        const uint32_t mask = MaskOf(std::min(existing.prefix, kTemporaryPrefix));
        if ((existing.local & mask) == (host & mask)) {
            return "refused: " + Dotted(host) + "/24 overlaps " + Dotted(existing.local) + "/" +
                   std::to_string(existing.prefix) + " of the workstation";
        }
    }
    const Networks networks = NetworksOf(workstation);
    if (!NeedsTemporary(workstation, *link, networks.mask)) {
        return "refused: " + link->name +
               " needs no temporary address: no other adapter shares its network";
    }
    const uint32_t chosen = ChosenTemporary(workstation);
    if (chosen == 0) {
        return "refused: no temporary address is free";
    }
    // The caller cannot pick an address: a free one that is not the next in turn is refused as
    // well.
    if (chosen != host) {
        return "refused: " + link->name + " may get only " + Dotted(chosen) +
               "/24, the next free temporary address";
    }
    return {};
}

// Meant for a snapshot read after the add: the new address itself is skipped, and anything else
// that now clashes with it is the reason to take it back.
std::string CheckAdded(const Workstation& workstation, const std::string& ifname, uint32_t host) {
    const Link* link = FindLink(workstation, ifname);
    if (!link) {
        return "refused: no interface \"" + ifname + "\"";
    }
    for (const Address& other : workstation.addresses) {
        if (other.index == link->index && other.local == host) {
            continue;
        }
        const uint32_t mask = MaskOf(std::min(other.prefix, kTemporaryPrefix));
        if ((other.local & mask) == (host & mask)) {
            return "refused: " + Dotted(other.local) + "/" + std::to_string(other.prefix) +
                   " came up in the network of " + Dotted(host) + "/24 at the same time";
        }
        // A second marked address on the same link is caught even when its network differs.
        if (other.index == link->index && IsKestrelAddressLabel(link->name, other.label)) {
            return "refused: " + link->name + " got the temporary address " + Dotted(other.local) +
                   "/" + std::to_string(other.prefix) + " at the same time";
        }
    }
    return {};
}

std::string CheckRemove(const Workstation& workstation, const std::string& ifname, uint32_t host,
                        const Address*& target) {
    // `target` stays null on every refusal and is set only once all checks have passed; it then
    // points into `workstation`.
    target = nullptr;
    const Link* link = FindLink(workstation, ifname);
    if (!link) {
        return "refused: no interface \"" + ifname + "\"";
    }
    if (!IsTemporaryCandidate(host)) {
        return "refused: " + Dotted(host) + " is outside the temporary address ranges";
    }
    const Address* found = nullptr;
    for (const Address& a : workstation.addresses) {
        // The prefix must match too, so the same address held as /16 is not found.
        if (a.index == link->index && a.local == host && a.prefix == kTemporaryPrefix) {
            found = &a;
        }
    }
    if (!found) {
        return "refused: " + link->name + " has no address " + Dotted(host) + "/24";
    }
    if (!IsKestrelAddressLabel(link->name, found->label)) {
        return "refused: " + Dotted(host) + "/24 on " + link->name +
               " is not a temporary address of Kestrel (label \"" + found->label + "\")";
    }
    target = found;
    return {};
}

bool MayDeleteNeighbour(const Neighbour& entry) {
    constexpr uint16_t kDynamic =
        NUD_INCOMPLETE | NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_FAILED;
    // The state is a set of bits, and one without any learned bit, such as 0, is kept. A stale
    // entry without these flags or a protocol may go; a permanent one stays.
    return (entry.state & kDynamic) != 0 && (entry.state & (NUD_PERMANENT | NUD_NOARP)) == 0 &&
           (entry.flags & NTF_EXT_LEARNED) == 0 && (entry.extFlags & NTF_EXT_MANAGED) == 0 &&
           !entry.hasProtocol;
}

}  // namespace netpolicy
