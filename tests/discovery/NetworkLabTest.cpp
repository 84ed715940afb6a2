// Temporary adapter addresses and ARP clean-up on real links of a namespace.
// What the links hold is read back with `ip`, independently of the code.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/ArpTable.h"
#include "discovery/PhantomIps.h"
#include "tests/support/NetLab.h"

namespace {

// Gives each test a workstation namespace with its own links and a peer namespace for their far
// ends. Tests build links first, run the code under test through InWorkstation, and then compare
// what `ip` reports. GoogleTest creates a new fixture per test, so no link or address carries
// over.
class NetworkLab : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the body never meets an empty
        // lab_.
        if (!lab::NetLab::Available()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        peer_ = lab_->Namespace("peer");
    }

    // A link of the workstation with the given addresses ("a.b.c.d/len").
    void Link(const std::string& name, const std::vector<std::string>& addresses) {
        // The far ends share one namespace, so they are numbered p1, p2 and so on to keep their
        // names distinct.
        lab_->Veth(ws_, name, peer_, "p" + std::to_string(++links_));
        // Set in the given order, because tests compare the listed addresses in order.
        for (const std::string& a : addresses) {
            lab_->Ip(ws_, "addr add " + a + " dev " + name);
        }
    }

    int IfIndex(const std::string& name) {
        // The line starts with the index, as in "2: lan0...", and stoi stops at the colon.
        return std::stoi(lab_->IpOutput(ws_, "-o link show dev " + name));
    }

    // "address/len label" of each IPv4 address of a link, as `ip` shows them.
    std::vector<std::string> Addresses(const std::string& name) {
        std::vector<std::string> out;
        std::istringstream lines(lab_->IpOutput(ws_, "-o -4 addr show dev " + name));
        std::string line;
        while (std::getline(lines, line)) {
            // With -o, `ip` joins its lines with a backslash. Cutting there drops the lifetimes,
            // which leaves the label as the last word.
            line = line.substr(0, line.find('\\'));
            std::istringstream words(line);
            std::string word, address, last;
            while (words >> word) {
                // At this point last still holds the previous word, so the word after "inet" is
                // taken as the address. When the loop ends, last is the label.
                if (last == "inet") {
                    address = word;
                }
                last = word;
            }
            out.push_back(address + " " + last);
        }
        return out;
    }

    template <typename F>
    void InWorkstation(F body) {
        // Interfaces, addresses and ARP entries belong to a namespace, so code that reads or
        // changes them has to run in the workstation's.
        lab::RunIn(ws_, body);
    }

    std::unique_ptr<lab::NetLab> lab_;
    std::string ws_;
    std::string peer_;
    int links_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(NetworkLab, OneAdapterGetsNothing) {
    Link("lan0", {"192.168.1.10/24"});
    InWorkstation([] {
        PhantomIps phantoms;
        phantoms.Prepare();
        // The loopback interface is not counted as an adapter.
        EXPECT_EQ(phantoms.Adapters().size(), 1u);
        EXPECT_TRUE(phantoms.Added().empty());
    });
    EXPECT_EQ(Addresses("lan0"), Strings{"192.168.1.10/24 lan0"});
}

TEST_F(NetworkLab, TwoAdaptersOfOneNetworkGetLabelledAddressesUntilTheEnd) {
    // The second name is long: its label must be cut to the kernel's 15 characters.
    Link("lan0", {"192.168.1.10/24"});
    Link("kestrelveth01", {"192.168.1.11/24"});
    // The adapter with the lower index is served first. The indexes are read back, so the
    // expectations do not depend on how the kernel numbered the links.
    const bool lanFirst = IfIndex("lan0") < IfIndex("kestrelveth01");
    const std::string lower = lanFirst ? "lan0" : "kestrelveth01";
    const std::string higher = lanFirst ? "kestrelveth01" : "lan0";
    const std::string original = lanFirst ? "192.168.1.10/24" : "192.168.1.11/24";
    const std::string other = lanFirst ? "192.168.1.11/24" : "192.168.1.10/24";

    {
        // Declared outside the lambda so that the object, and with it the added addresses,
        // outlives the first run and can be checked from here.
        std::unique_ptr<PhantomIps> phantoms;
        InWorkstation([&] {
            phantoms = std::make_unique<PhantomIps>();
            phantoms->Prepare();
        });
        EXPECT_EQ(phantoms->Added().size(), 2u);
        EXPECT_EQ(Addresses(lower),
                  (Strings{original + " " + lower, "1.1.1.4/24 " + KestrelAddressLabel(lower)}));
        EXPECT_EQ(Addresses(higher),
                  (Strings{other + " " + higher, "1.1.2.3/24 " + KestrelAddressLabel(higher)}));
        EXPECT_EQ(KestrelAddressLabel("lan0"), "lan0:kestrel");
        // The full label would have 13 + 1 + 7 = 21 characters; after the name and the colon, one
        // of the 15 is left.
        EXPECT_EQ(KestrelAddressLabel("kestrelveth01"), "kestrelveth01:k");

        // Both adapters now hold two networks: the next search adds nothing.
        InWorkstation([&] { phantoms->Prepare(); });
        EXPECT_EQ(phantoms->Added().size(), 2u);
        EXPECT_EQ(Addresses(lower).size(), 2u);

        // The destructor deletes the addresses, so it must run inside the namespace. Leaving it to
        // the end of the block would run it outside.
        InWorkstation([&] { phantoms.reset(); });
    }
    EXPECT_EQ(Addresses(lower), Strings{original + " " + lower});
    EXPECT_EQ(Addresses(higher), Strings{other + " " + higher});
}

TEST_F(NetworkLab, NetworksApartUnderTheCommonMaskGetNothing) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"10.0.0.10/8"});
    InWorkstation([] {
        PhantomIps phantoms;
        phantoms.Prepare();
        EXPECT_EQ(phantoms.CommonMask(), inet_addr("255.0.0.0"));
        EXPECT_TRUE(phantoms.Added().empty());
    });
    EXPECT_EQ(Addresses("lan0").size(), 1u);
    EXPECT_EQ(Addresses("lan1").size(), 1u);
}

TEST_F(NetworkLab, AdapterWithTwoNetworksIsNeverWanted) {
    Link("mixed", {"192.168.1.10/24", "172.16.0.1/24"});
    Link("plain", {"192.168.1.11/24"});
    InWorkstation([] {
        PhantomIps phantoms;
        phantoms.Prepare();
        // An ASSERT leaves just the lambda, which is enough to protect the begin() below from an
        // empty map.
        ASSERT_EQ(phantoms.Added().size(), 1u);
        EXPECT_EQ(phantoms.Added().begin()->second, inet_addr("1.1.1.4"));
    });
    EXPECT_EQ(Addresses("mixed"), (Strings{"192.168.1.10/24 mixed", "172.16.0.1/24 mixed"}));
}

TEST_F(NetworkLab, WithoutNetAdminNothingIsAddedOrDeletedAndNothingThrown) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    InWorkstation([] {
        auto withRights = std::make_unique<PhantomIps>();
        withRights->Prepare();
        // The addresses must exist before the right is dropped, otherwise the destructor below
        // would have nothing to be refused.
        ASSERT_EQ(withRights->Added().size(), 2u);

        lab::DropNetAdmin();
        PhantomIps phantoms;
        EXPECT_NO_THROW(phantoms.Prepare());
        // Listing the adapters needs no special right; changing them does.
        EXPECT_EQ(phantoms.Adapters().size(), 2u);
        EXPECT_TRUE(phantoms.Added().empty());
        // An exception leaving a destructor would end the whole program, so the refused deletions
        // have to be absorbed inside it.
        EXPECT_NO_THROW(withRights.reset());
    });
    // The addresses added with the right stay: deleting them was refused.
    EXPECT_EQ(Addresses("lan0").size() + Addresses("lan1").size(), 4u);
}

// ---- ARP ----------------------------------------------------------------

TEST_F(NetworkLab, LearnedEntriesOfOneAddressOnTwoInterfacesAreBothDeleted) {
    Link("lan0", {"192.168.5.1/24"});
    Link("lan1", {"192.168.6.1/24"});
    Link("lan2", {"192.168.7.1/24"});
    Link("lan3", {"192.168.8.1/24"});
    // The same address is entered on four interfaces, so a match by address alone is not enough:
    // the state of each entry decides whether it goes.
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:01 dev lan0 nud reachable");
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:02 dev lan1 nud stale");
    // Set by an administrator: these stay.
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:04 dev lan2 nud permanent");
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:05 dev lan3 nud noarp");
    lab_->Ip(ws_, "neigh add 192.168.5.10 lladdr 02:00:00:00:00:03 dev lan0 nud permanent");
    const uint32_t lan0 = static_cast<uint32_t>(IfIndex("lan0"));

    InWorkstation([&] {
        std::vector<MIB_IPNETROW> table = ReadArpTable();
        bool seen = false;
        for (const MIB_IPNETROW& row : table) {
            // The address has a row for each interface, so the index is needed to pick the one
            // whose hardware address ends in 01.
            if (row.dwAddr == inet_addr("192.168.5.9") && row.dwIndex == lan0) {
                seen = true;
                EXPECT_EQ(row.dwPhysAddrLen, 6u);
                EXPECT_EQ(row.bPhysAddr[5], 0x01);
                EXPECT_EQ(row.dwType, MIB_IPNET_TYPE_DYNAMIC);
            }
        }
        EXPECT_TRUE(seen);

        // The result counts deleted entries: those of lan0 and lan1. The second call finds just
        // the permanent and no-ARP ones and returns 0.
        EXPECT_EQ(DeleteArpEntries("192.168.5.9"), 2);
        EXPECT_EQ(DeleteArpEntries("192.168.5.9"), 0);
    });
    // "nud all" also lists the no-ARP entries.
    const std::string left = lab_->IpOutput(ws_, "-4 neigh show nud all");
    EXPECT_EQ(left.find("192.168.5.9 dev lan0"), std::string::npos) << left;
    EXPECT_EQ(left.find("192.168.5.9 dev lan1"), std::string::npos) << left;
    EXPECT_NE(left.find("192.168.5.9 dev lan2"), std::string::npos) << left;
    EXPECT_NE(left.find("192.168.5.9 dev lan3"), std::string::npos) << left;
    EXPECT_NE(left.find("192.168.5.10 "), std::string::npos) << left;
}

// No link is created here, so the table has no rows; that is a normal result and not an error.
TEST_F(NetworkLab, EmptyTableReadsEmptyAndDeletesNothing) {
    InWorkstation([] {
        EXPECT_TRUE(ReadArpTable().empty());
        EXPECT_EQ(DeleteArpEntries("192.168.5.9"), 0);
    });
}

TEST_F(NetworkLab, WithoutNetAdminArpEntriesStay) {
    Link("lan0", {"192.168.5.1/24"});
    // A stale entry is one that may be deleted, as the test above shows, so the 0 below comes from
    // the missing right and not from the entry's state.
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:01 dev lan0 nud stale");
    InWorkstation([] {
        lab::DropNetAdmin();
        // Reading the table still works without the right, so the entry is found and its deletion
        // is what gets refused.
        EXPECT_EQ(ReadArpTable().size(), 1u);
        EXPECT_EQ(DeleteArpEntries("192.168.5.9"), 0);
    });
    EXPECT_NE(lab_->IpOutput(ws_, "-4 neigh show").find("192.168.5.9 "), std::string::npos);
}

}  // namespace
