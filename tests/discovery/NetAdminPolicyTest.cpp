// The checks of what Kestrel may change in the network, on made-up
// workstations: no root, no namespace.

#include "discovery/NetAdminPolicy.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>

#include <string>
#include <vector>

namespace {

using netpolicy::Address;
using netpolicy::Link;
using netpolicy::Workstation;

// Turns a literal into the number the policy calculates with, first octet in the top byte. The
// result is dereferenced unchecked, so the text must be a valid address; malformed input belongs
// in the parsing test below.
uint32_t A(const std::string& text) {
    return *netpolicy::ParseAddress(text);
}

// Links lo (1), lan0 (2), lan1 (3), lan2 (4) and the given addresses
// ("index a.b.c.d/len [label]"); a missing label is the link's name.
Workstation Station(const std::vector<std::string>& addresses) {
    Workstation w;
    // The links stand in index order without gaps, because the label lookup below finds link N at
    // position N - 1.
    w.links = {{1, "lo", true}, {2, "lan0", false}, {3, "lan1", false}, {4, "lan2", false}};
    w.addresses.push_back({1, A("127.0.0.1"), 8, "lo"});
    for (const std::string& line : addresses) {
        const size_t space = line.find(' ');
        const size_t slash = line.find('/');
        const size_t label = line.find(' ', slash);
        Address a;
        a.index = std::stoi(line.substr(0, space));
        a.local = A(line.substr(space + 1, slash - space - 1));
        // Without a label the count wraps to a huge number, which substr cuts at the end of the
        // line, so the prefix is still read whole.
        a.prefix = static_cast<unsigned>(std::stoul(line.substr(slash + 1, label - slash - 1)));
        // An address without a label carries the plain link name, which is how the policy tells an
        // administrator's address from a temporary one.
        a.label = label == std::string::npos ? w.links[static_cast<size_t>(a.index - 1)].name
                                             : line.substr(label + 1);
        w.addresses.push_back(a);
    }
    return w;
}

// One request to CheckAdd: the workstation before the change, the interface and address asked for,
// and the exact text of the answer.
struct AddCase {
    const char* name;
    std::vector<std::string> addresses;
    const char* ifname;
    const char* address;
    const char* reason;  // empty: allowed
};

TEST(NetAdminPolicy, AddAllowsOnlyTheAddressTheRuleChooses) {
    const std::vector<std::string> shared = {"2 192.168.1.10/24", "3 192.168.1.11/24"};
    const std::vector<std::string> oneTaken = {"2 192.168.1.10/24", "3 192.168.1.11/24",
                                               "2 1.1.1.4/24 lan0:kestrel"};
    const std::vector<AddCase> cases = {
        {"the first candidate", shared, "lan0", "1.1.1.4", ""},
        {"the first candidate on the other adapter", shared, "lan1", "1.1.1.4", ""},
        {"any public network", shared, "lan0", "8.8.8.8",
         "refused: lan0 may get only 1.1.1.4/24, the next free temporary address"},
        {"a later candidate", shared, "lan0", "1.1.2.3",
         "refused: lan0 may get only 1.1.1.4/24, the next free temporary address"},
        {"the next network after one taken", oneTaken, "lan1", "1.1.2.3", ""},
        {"a second one on one adapter", oneTaken, "lan0", "1.1.2.3",
         "refused: lan0 already has the temporary address 1.1.1.4/24"},
        {"the taken network", oneTaken, "lan1", "1.1.1.5",
         "refused: 1.1.1.5/24 overlaps 1.1.1.4/24 of the workstation"},
        {"a known network is skipped", {"2 1.1.1.9/24", "3 1.1.1.10/24"}, "lan0", "1.1.2.3", ""},
        {"under a common mask of /16",
         {"2 10.1.0.1/16", "3 10.1.0.2/16", "4 1.1.0.1/16"},
         "lan0",
         "1.2.0.3",
         ""},
        {"an adapter alone in its network",
         {"2 192.168.1.10/24", "3 10.0.0.1/24"},
         "lan0",
         "1.1.1.4",
         "refused: lan0 needs no temporary address: no other adapter shares its network"},
        {"an adapter with two networks",
         {"2 192.168.1.10/24", "2 172.16.0.1/24", "3 192.168.1.11/24"},
         "lan0",
         "1.1.1.4",
         "refused: lan0 needs no temporary address: no other adapter shares its network"},
        {"loopback network", shared, "lan0", "127.0.9.4",
         "refused: 127.0.9.4 is outside the temporary address ranges"},
        {"below the ranges", shared, "lan0", "1.1.1.3",
         "refused: 1.1.1.3 is outside the temporary address ranges"},
        {"broadcast host", shared, "lan0", "1.1.5.255",
         "refused: 1.1.5.255 is outside the temporary address ranges"},
        {"multicast", shared, "lan0", "224.0.0.5",
         "refused: 224.0.0.5 is outside the temporary address ranges"},
        {"loopback interface", shared, "lo", "1.1.1.4", "refused: lo is a loopback interface"},
        {"no such interface", shared, "nosuch0", "1.1.1.4", "refused: no interface \"nosuch0\""},
        {"a network of the workstation", shared, "lan0", "192.168.1.77",
         "refused: 192.168.1.77/24 overlaps 192.168.1.10/24 of the workstation"},
        {"inside a wider network",
         {"2 1.0.0.1/8", "3 1.0.0.2/8"},
         "lan0",
         "1.1.1.4",
         "refused: 1.1.1.4/24 overlaps 1.0.0.1/8 of the workstation"},
    };
    // The workstation is built anew for each row, so rows can be added or reordered freely. The
    // trace puts the row's name into a failure message.
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(netpolicy::CheckAdd(Station(c.addresses), c.ifname, A(c.address)), c.reason);
    }
}

// CheckAdded looks at the workstation after the address was set, when two adders may both have
// passed CheckAdd on the same earlier state.
TEST(NetAdminPolicy, AnAddMadeAtTheSameTimeAsAnotherIsTakenBack) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"alone in its network",
         {"2 192.168.1.10/24", "3 192.168.1.11/24", "2 1.1.1.4/24 lan0:kestrel"},
         ""},
        {"another temporary address in the network",
         {"2 192.168.1.10/24", "3 192.168.1.11/24", "2 1.1.1.4/24 lan0:kestrel",
          "3 1.1.1.4/24 lan1:kestrel"},
         "refused: 1.1.1.4/24 came up in the network of 1.1.1.4/24 at the same time"},
        {"a second temporary address on the interface",
         {"2 192.168.1.10/24", "3 192.168.1.11/24", "2 1.1.1.4/24 lan0:kestrel",
          "2 1.1.2.3/24 lan0:kestrel"},
         "refused: lan0 got the temporary address 1.1.2.3/24 at the same time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(netpolicy::CheckAdded(Station(c.addresses), "lan0", A("1.1.1.4")), c.reason);
    }
}

struct RemoveCase {
    const char* name;
    const char* ifname;
    const char* address;
    const char* reason;
};

TEST(NetAdminPolicy, RemoveAllowsOnlyTheLabelledAddressItself) {
    const Workstation w =
        Station({"2 192.168.1.10/24", "2 1.1.1.4/24 lan0:kestrel", "2 1.1.1.50/24",
                 "2 1.1.4.4/24 lan0:other", "3 1.1.2.3/16 lan1:kestrel"});
    const std::vector<RemoveCase> cases = {
        {"the labelled address", "lan0", "1.1.1.4", ""},
        {"an administrator's address of the same network", "lan0", "1.1.1.50",
         "refused: 1.1.1.50/24 on lan0 is not a temporary address of Kestrel (label \"lan0\")"},
        {"another label", "lan0", "1.1.4.4",
         "refused: 1.1.4.4/24 on lan0 is not a temporary address of Kestrel (label "
         "\"lan0:other\")"},
        {"on another interface", "lan1", "1.1.1.4", "refused: lan1 has no address 1.1.1.4/24"},
        {"with another prefix", "lan1", "1.1.2.3", "refused: lan1 has no address 1.1.2.3/24"},
        {"an address of the workstation", "lan0", "192.168.1.10",
         "refused: 192.168.1.10/24 on lan0 is not a temporary address of Kestrel (label "
         "\"lan0\")"},
        {"outside the ranges", "lan0", "1.1.1.2",
         "refused: 1.1.1.2 is outside the temporary address ranges"},
        {"no such interface", "nosuch0", "1.1.1.4", "refused: no interface \"nosuch0\""},
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null for each row, so a pointer from an earlier row cannot pass for a result.
        const Address* target = nullptr;
        EXPECT_EQ(netpolicy::CheckRemove(w, c.ifname, A(c.address), target), c.reason);
        // The target must be set exactly when the removal is allowed; a refusal leaves it null.
        EXPECT_EQ(target != nullptr, std::string(c.reason).empty());
        if (target) {
            EXPECT_EQ(target->local, A(c.address));
            // The fixed label is enough because the one allowed row concerns lan0. Another allowed
            // row on a different link would need its own expected label.
            EXPECT_EQ(target->label, "lan0:kestrel");
        }
    }
}

TEST(NetAdminPolicy, NeighboursAreDeletedOnlyWhenTheKernelLearnedThem) {
    // The entry lists the interface index, the NUD state, the NTF flags, the extended flags and
    // whether a protocol is given.
    struct Case {
        const char* name;
        netpolicy::Neighbour entry;
        bool deleted;
    };
    // Two rows need care. NUD_NONE is zero, so no test for a state bit can find it.
    // NTF_EXT_MANAGED has the same value as NTF_USE and has a meaning of its own only in the
    // extended flags, hence the separate field. A router flag alone does not protect an entry.
    const std::vector<Case> cases = {
        {"reachable", {2, NUD_REACHABLE, 0, 0, false}, true},
        {"stale", {2, NUD_STALE, 0, 0, false}, true},
        {"delay", {2, NUD_DELAY, 0, 0, false}, true},
        {"probe", {2, NUD_PROBE, 0, 0, false}, true},
        {"incomplete", {2, NUD_INCOMPLETE, 0, 0, false}, true},
        {"failed", {2, NUD_FAILED, 0, 0, false}, true},
        {"a router's", {2, NUD_STALE, NTF_ROUTER, 0, false}, true},
        {"permanent", {2, NUD_PERMANENT, 0, 0, false}, false},
        {"no ARP", {2, NUD_NOARP, 0, 0, false}, false},
        {"none", {2, NUD_NONE, 0, 0, false}, false},
        {"learned from outside", {2, NUD_REACHABLE, NTF_EXT_LEARNED, 0, false}, false},
        {"managed", {2, NUD_REACHABLE, 0, NTF_EXT_MANAGED, false}, false},
        {"with a protocol", {2, NUD_STALE, 0, 0, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(netpolicy::MayDeleteNeighbour(c.entry), c.deleted);
    }
}

TEST(NetAdminPolicy, ArgumentsParseStrictly) {
    // The result is an optional; comparing it with a plain number also fails when it is empty.
    EXPECT_EQ(netpolicy::ParseTemporary("1.1.1.4/24"), A("1.1.1.4"));
    // The text must match to the last character: a length other than /24, a missing octet, a
    // trailing space and leading zeros are all refused. Some address parsers read a leading zero
    // as octal.
    for (const char* bad : {"1.1.1.4/16", "1.1.1.4", "1.1.260/24", "1.1.1.4/24 ", "/24",
                            "01.1.1.4/24", "1.1.1.4/024", "1.1.1.4/24/24"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(netpolicy::ParseTemporary(bad).has_value());
    }
    EXPECT_TRUE(netpolicy::IsInterfaceName("kestrelveth01"));
    // Linux allows 15 characters in an interface name, and the last entry has 16. A colon is
    // refused because it separates the link name from the rest of an address label.
    for (const char* bad : {"", "a/b", "lan0:1", "a b", "sixteen-chars-xx"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(netpolicy::IsInterfaceName(bad));
    }
}

TEST(NetAdminPolicy, CandidatesSkipTheLoopbackNetwork) {
    // Every network from 1.0.0.0/8 to 126.0.0.0/8 known under a common /8.
    std::set<uint32_t> networks;
    for (uint32_t first = 1; first < 127; ++first) {
        networks.insert(first << 24);
    }
    EXPECT_EQ(netpolicy::NextTemporary(0, networks, A("255.0.0.0")), A("128.0.0.3"));
    EXPECT_EQ(netpolicy::NextTemporary(A("126.255.255.254"), {}, A("255.255.255.0")),
              A("128.0.0.3"));
    EXPECT_EQ(netpolicy::NextTemporary(A("223.255.255.254"), {}, A("255.255.255.0")), 0u);
}

}  // namespace
