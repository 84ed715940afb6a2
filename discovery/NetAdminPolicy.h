#pragma once
// What Kestrel may change in the network, whoever changes it: kestrel-netadmin
// for the programs without the right, and the programs themselves with it.
// Every check looks at a snapshot of the workstation and returns the reason
// for a refusal, or an empty text when the change may go ahead. Only libc.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace netpolicy {

// An IPv4 address of an interface; host order.
struct Address {
    int index = 0;
    uint32_t local = 0;
    unsigned prefix = 0;
    std::string label;
};

struct Link {
    int index = 0;
    std::string name;
    bool loopback = false;
};

struct Workstation {
    std::vector<Link> links;
    std::vector<Address> addresses;
};

// One neighbour entry as the kernel lists it.
struct Neighbour {
    int index = 0;
    uint16_t state = 0;     // NUD_*
    uint8_t flags = 0;      // NTF_*
    uint32_t extFlags = 0;  // NTF_EXT_* of NDA_FLAGS_EXT
    bool hasProtocol = false;
};

uint32_t MaskOf(unsigned prefix);
std::string Dotted(uint32_t host);

// A strict dotted quad (no shorthand forms).
std::optional<uint32_t> ParseAddress(const std::string& text);
// "a.b.c.d/24" and nothing else.
std::optional<uint32_t> ParseTemporary(const std::string& text);
// Printable, shorter than IFNAMSIZ, no '/' or ':'.
bool IsInterfaceName(const std::string& name);

// The networks the temporary-address rule avoids, and the common mask it
// avoids them under: every IPv4 address of the links that are not loopback,
// under the widest of their masks. Host order; mask 0 when there is none.
struct Networks {
    uint32_t mask = 0;
    std::set<uint32_t> numbers;
};
Networks NetworksOf(const Workstation& workstation);

// The next temporary candidate above `after` in none of `networks` under
// `mask` (host order), never in 127.0.0.0/8; 0 when there is none.
uint32_t NextTemporary(uint32_t after, const std::set<uint32_t>& networks, uint32_t mask);

// The one address the rule gives the next adapter now; 0 when none.
uint32_t ChosenTemporary(const Workstation& workstation);

// Kestrel's temporary address on `link`, if it has one.
const Address* KestrelAddressOn(const Workstation& workstation, const Link& link);

const Link* FindLink(const Workstation& workstation, const std::string& name);

// add: `host`/24 on `ifname`.
std::string CheckAdd(const Workstation& workstation, const std::string& ifname, uint32_t host);
// After `host`/24 was added to `ifname`: the reason to take it back when a
// change made at the same time left another address in its network or a
// second temporary address on the interface.
std::string CheckAdded(const Workstation& workstation, const std::string& ifname, uint32_t host);
// remove: `host`/24 on `ifname`; `target` is the address to remove when allowed.
std::string CheckRemove(const Workstation& workstation, const std::string& ifname, uint32_t host,
                        const Address*& target);
// True for an entry the kernel learned by itself: a dynamic state, neither
// learned nor managed from outside, no protocol set.
bool MayDeleteNeighbour(const Neighbour& entry);

}  // namespace netpolicy
