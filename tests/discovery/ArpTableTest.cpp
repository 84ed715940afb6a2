// ARP clean-up over a scripted neighbour table. The same on a real table is
// in ArpLabTest.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "discovery/ArpTable.h"

namespace {

// Checks which neighbour entries DeleteArpEntries removes and what count it returns, without a
// real table. Each test fills the rows of a ScriptedArp, passes it as the platform and compares
// the returned count with the rows recorded as deleted. Deleting leaves the scripted rows in
// place, so the record alone shows what was done and in which order.
MIB_IPNETROW Row(uint32_t index, const char* address) {
    MIB_IPNETROW row;
    row.dwIndex = index;
    row.dwAddr = inet_addr(address);
    row.dwType = MIB_IPNET_TYPE_DYNAMIC;
    return row;
}

class ScriptedArp : public ArpPlatform {
public:
    std::vector<MIB_IPNETROW> rows;
    bool listFails = false;
    uint32_t refuseIndex = 0;  // deletions on this interface are refused
    std::vector<MIB_IPNETROW> deleted;

    bool ListEntries(std::vector<MIB_IPNETROW>& out) override {
        out = rows;
        return !listFails;
    }
    bool DeleteEntry(const MIB_IPNETROW& row) override {
        // The default 0 refuses nothing here, since the tests number their interfaces from 2.
        if (row.dwIndex == refuseIndex) {
            return false;
        }
        deleted.push_back(row);
        return true;
    }
};

TEST(ArpTable, CountsOnlyTheDeletionsThePlatformMade) {
    ScriptedArp arp;
    arp.rows = {Row(2, "10.0.0.7"), Row(3, "10.0.0.8"), Row(3, "10.0.0.7"), Row(4, "10.0.0.7")};
    arp.refuseIndex = 4;
    EXPECT_EQ(DeleteArpEntries("10.0.0.7", arp), 2);
    ASSERT_EQ(arp.deleted.size(), 2u);
    EXPECT_EQ(arp.deleted[0].dwIndex, 2u);
    EXPECT_EQ(arp.deleted[1].dwIndex, 3u);
    EXPECT_EQ(arp.deleted[1].dwAddr, inet_addr("10.0.0.7"));
}

TEST(ArpTable, OnlyLearnedEntriesAreDeleted) {
    ScriptedArp arp;
    const uint32_t types[] = {MIB_IPNET_TYPE_STATIC, MIB_IPNET_TYPE_OTHER, MIB_IPNET_TYPE_DYNAMIC,
                              MIB_IPNET_TYPE_INVALID};
    for (uint32_t i = 0; i < 4; ++i) {
        arp.rows.push_back(Row(2 + i, "10.0.0.7"));
        arp.rows.back().dwType = types[i];
    }
    // The static and other rows (interfaces 2 and 3) stay; the dynamic and invalid ones (4 and 5)
    // go.
    EXPECT_EQ(DeleteArpEntries("10.0.0.7", arp), 2);
    ASSERT_EQ(arp.deleted.size(), 2u);
    EXPECT_EQ(arp.deleted[0].dwIndex, 4u);
    EXPECT_EQ(arp.deleted[1].dwIndex, 5u);
}

TEST(ArpTable, TextThatDoesNotParseStandsForTheBroadcastAddress) {
    ScriptedArp arp;
    arp.rows = {Row(2, "10.0.0.7"), Row(2, "255.255.255.255")};
    // inet_addr returns 0xFFFFFFFF for such text, the same value as 255.255.255.255.
    EXPECT_EQ(DeleteArpEntries("not an address", arp), 1);
    ASSERT_EQ(arp.deleted.size(), 1u);
    EXPECT_EQ(arp.deleted[0].dwAddr, 0xFFFFFFFFu);
}

TEST(ArpTable, UnreadableTableIsEmptyAndNothingIsDeleted) {
    ScriptedArp arp;
    arp.rows = {Row(2, "10.0.0.7")};
    arp.listFails = true;
    // ListEntries hands out the row even when it fails, so only its return value can make the
    // table empty.
    EXPECT_TRUE(ReadArpTable(arp).empty());
    EXPECT_EQ(DeleteArpEntries("10.0.0.7", arp), 0);
    EXPECT_TRUE(arp.deleted.empty());
}

}  // namespace
