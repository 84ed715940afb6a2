// The candidate rules and the bookkeeping of PhantomIps, over a scripted
// adapter platform. The same rules on real links are in PhantomIpsLabTest.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "discovery/PhantomIps.h"

namespace {

// Runs PhantomIps against a scripted platform, so its choice of addresses and its record of them
// can be checked without touching real links. A test fills a Platform, builds the object through
// Make, calls Refresh, Prepare or NextFree, and then compares the object's own record with the
// calls the platform logged. Addresses travel as 32-bit values in network byte order, which A and
// Text turn from and to dotted text; comparing them by size needs ntohl first. Faults are switched
// on by flags in the Platform, which may be changed between calls.
uint32_t A(const char* dotted) {
    return inet_addr(dotted);
}

// inet_ntoa writes into a static buffer, so returning a std::string copies the text before a later
// call overwrites it.
std::string Text(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    return inet_ntoa(a);
}

struct Added {
    uint32_t index;
    uint32_t address;
    uint32_t mask;
};

// What the scripted platform holds and what it was asked, shared with the test
// so it can be read after PhantomIps is gone.
struct Platform {
    // Adapter index to pairs of address and mask. The map is ordered, so adapters are listed by
    // rising index, and tests may expect the lower index to be served first.
    std::map<uint32_t, std::vector<std::pair<const char*, const char*>>> links;
    bool listFails = false;
    // A refused add is still logged in addCalls but leaves nothing in added.
    bool refuseAdd = false;
    bool hideAdded = false;  // added addresses never show up in the list
    // Contexts whose deletion fails; their addresses stay in added.
    std::set<uint32_t> refuseDelete;
    bool refuseEveryDelete = false;
    std::vector<Added> addCalls;
    std::vector<uint32_t> deleteCalls;
    std::map<uint32_t, Added> added;  // by context
};

class ScriptedAdapters : public AdapterPlatform {
public:
    explicit ScriptedAdapters(std::shared_ptr<Platform> p) : p_(std::move(p)) {}

    bool ListAdapters(std::vector<AdapterInfo>& adapters) override {
        adapters.clear();
        if (p_->listFails) {
            return false;
        }
        // Numbering restarts with each listing, so contexts of scripted addresses depend on the
        // table: once link 2 with two addresses is erased, the address of link 3 goes from context
        // 3 to 1. Added addresses keep their own contexts, which start at 1001.
        uint32_t context = 1;
        for (const auto& [index, addrs] : p_->links) {
            AdapterInfo info;
            info.index = index;
            info.name = "eth" + std::to_string(index);
            for (const auto& [address, mask] : addrs) {
                info.addresses.push_back({context++, A(address), A(mask)});
            }
            // With hideAdded set, an add reports success and yet the next listing lacks the
            // address, which is how a failed verification is staged.
            if (!p_->hideAdded) {
                for (const auto& [ctx, a] : p_->added) {
                    if (a.index == index) {
                        info.addresses.push_back({ctx, a.address, a.mask});
                    }
                }
            }
            adapters.push_back(info);
        }
        return true;
    }

    bool AddAddress(uint32_t index, uint32_t address, uint32_t mask, uint32_t& context) override {
        // Logged before the refusal check, so the tests can count attempts and not just successes.
        p_->addCalls.push_back({index, address, mask});
        if (p_->refuseAdd) {
            return false;
        }
        // The size already includes this call, so the first add gets 1001. Refused adds use up a
        // number too.
        context = 1000 + static_cast<uint32_t>(p_->addCalls.size());
        p_->added[context] = {index, address, mask};
        return true;
    }

    bool DeleteAddress(uint32_t context) override {
        p_->deleteCalls.push_back(context);
        if (p_->refuseEveryDelete || p_->refuseDelete.count(context)) {
            return false;
        }
        // Deleting a context that is not there, or deleting one twice, reports failure.
        return p_->added.erase(context) == 1;
    }

private:
    std::shared_ptr<Platform> p_;
};

std::unique_ptr<PhantomIps> Make(const std::shared_ptr<Platform>& p) {
    return std::make_unique<PhantomIps>(std::make_unique<ScriptedAdapters>(p));
}

std::map<uint32_t, std::string> AddedTexts(const PhantomIps& phantoms) {
    std::map<uint32_t, std::string> out;
    for (const auto& [context, address] : phantoms.Added()) {
        out[context] = Text(address);
    }
    return out;
}

// ---- NextFree -----------------------------------------------------------

struct NextFreeCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters gtest
    // accepts there.
    const char* name;
    const char* mask;  // of both adapters, so the common mask
    // The search starts above this address; the address itself is not a result.
    const char* after;
    // Network addresses already masked with the case's mask, since they are compared as whole
    // values.
    std::vector<const char*> networks;
    const char* expected;  // "0.0.0.0" for none
};

class PhantomIpsNextFree : public ::testing::TestWithParam<NextFreeCase> {};

TEST_P(PhantomIpsNextFree, GivesTheNextUsableAddressOutsideKnownNetworks) {
    const NextFreeCase& c = GetParam();
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"192.168.7.10", c.mask}};
    p->links[3] = {{"192.168.7.11", c.mask}};
    auto phantoms = Make(p);
    phantoms->Refresh();
    // The size of a skipped network follows from the common mask, so a wrong mask would make the
    // expected address meaningless; hence the assert.
    ASSERT_EQ(phantoms->CommonMask(), A(c.mask));

    PhantomIps::NetSet networks;
    for (const char* n : c.networks) {
        networks.insert(A(n));
    }
    EXPECT_EQ(Text(phantoms->NextFree(A(c.after), networks)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhantomIpsNextFree,
    ::testing::Values(
        NextFreeCase{"belowTheRange", "255.255.255.0", "0.0.0.0", {}, "1.1.1.4"},
        NextFreeCase{"fromTheLowestBound", "255.255.255.0", "1.1.1.3", {}, "1.1.1.4"},
        NextFreeCase{"knownNetworkSkipped", "255.255.255.0", "1.1.1.3", {"1.1.1.0"}, "1.1.2.3"},
        NextFreeCase{"twoKnownNetworks",
                     "255.255.255.0",
                     "1.1.1.3",
                     {"1.1.1.0", "1.1.2.0", "192.168.7.0"},
                     "1.1.3.3"},
        NextFreeCase{"broadcastAndNetworkSkipped", "255.255.255.0", "1.1.1.254", {}, "1.1.2.3"},
        NextFreeCase{"unknownNetworkBelowIsPassed",
                     "255.255.255.0",
                     "1.1.2.254",
                     {"1.1.1.0", "1.1.3.0"},
                     "1.1.4.3"},
        NextFreeCase{"wideCommonMask", "255.0.0.0", "1.1.1.3", {"1.0.0.0"}, "2.0.0.3"},
        NextFreeCase{"atTheHighestBound", "255.255.255.0", "223.255.255.254", {}, "0.0.0.0"},
        NextFreeCase{"aboveTheRange", "255.255.255.0", "230.0.0.1", {}, "0.0.0.0"},
        NextFreeCase{
            "pushedPastTheTop", "255.255.255.0", "223.255.255.200", {"223.255.255.0"}, "0.0.0.0"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PhantomIps, CandidatesNeverEndInZeroOneTwoOr255NorLieInKnownNetworks) {
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"10.0.0.5", "255.255.255.0"}};
    p->links[3] = {{"10.0.0.6", "255.255.255.0"}};
    auto phantoms = Make(p);
    phantoms->Refresh();
    PhantomIps::NetSet networks{A("1.1.1.0"), A("1.1.5.0"), A("1.1.6.0"), A("10.0.0.0")};

    uint32_t candidate = A("1.1.1.3");
    uint32_t previous = 0;
    for (int i = 0; i < 3000; ++i) {
        candidate = phantoms->NextFree(candidate, networks);
        ASSERT_NE(candidate, 0u);
        // In host order the last octet is the low byte and a larger number is a later address,
        // which both checks below rely on.
        const uint32_t host = ntohl(candidate);
        const uint32_t last = host & 0xFF;
        EXPECT_TRUE(last >= 3 && last != 255) << Text(candidate);
        EXPECT_EQ(networks.count(candidate & A("255.255.255.0")), 0u) << Text(candidate);
        // Strict growth rules out a repeated candidate and a search that turns back.
        EXPECT_GT(host, previous);
        previous = host;
    }
}

// ---- Prepare --------------------------------------------------------------

TEST(PhantomIps, AdaptersOfOneNetworkGetAddressesInNewNetworks) {
    auto p = std::make_shared<Platform>();
    p->links[4] = {{"1.1.1.10", "255.255.255.0"}};
    p->links[7] = {{"1.1.1.20", "255.255.255.0"}};
    auto phantoms = Make(p);
    phantoms->Prepare();
    // Asserted, because the lines below index both entries.
    ASSERT_EQ(p->addCalls.size(), 2u);
    // The known network 1.1.1.0 makes the first candidate 1.1.2.3.
    EXPECT_EQ(p->addCalls[0].index, 4u);
    EXPECT_EQ(Text(p->addCalls[0].address), "1.1.2.3");
    EXPECT_EQ(p->addCalls[1].index, 7u);
    EXPECT_EQ(Text(p->addCalls[1].address), "1.1.3.3");
    EXPECT_EQ(Text(p->addCalls[0].mask), "255.255.255.0");
    EXPECT_EQ(AddedTexts(*phantoms).size(), 2u);

    // Both adapters are now in two networks: nothing more on the next search.
    phantoms->Prepare();
    EXPECT_EQ(p->addCalls.size(), 2u);

    // Destruction must delete both addresses; the platform refuses nothing here, so its table ends
    // up empty.
    phantoms.reset();
    EXPECT_TRUE(p->added.empty());
}

TEST(PhantomIps, RefusedAddsTry32CandidatesPerAdapterAndRecordNothing) {
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"192.168.1.10", "255.255.255.0"}};
    p->links[3] = {{"192.168.1.11", "255.255.255.0"}};
    p->refuseAdd = true;
    auto phantoms = Make(p);
    EXPECT_NO_THROW(phantoms->Prepare());
    // Two adapters with 32 attempts each. The limit keeps a platform that refuses everything from
    // being asked without end.
    ASSERT_EQ(p->addCalls.size(), 64u);
    std::set<uint32_t> tried;
    // Attempts are grouped: the first adapter uses up its 32 before the second one starts.
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(p->addCalls[i].index, 2u);
        EXPECT_EQ(p->addCalls[32 + i].index, 3u);
        tried.insert(p->addCalls[i].address);
    }
    EXPECT_EQ(tried.size(), 32u);
    EXPECT_EQ(Text(p->addCalls[0].address), "1.1.1.4");
    EXPECT_EQ(Text(p->addCalls[31].address), "1.1.1.35");
    EXPECT_TRUE(phantoms->Added().empty());
}

TEST(PhantomIps, UnverifiedAddressIsDeletedAgain) {
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"192.168.1.10", "255.255.255.0"}};
    p->links[3] = {{"192.168.1.11", "255.255.255.0"}};
    p->hideAdded = true;
    auto phantoms = Make(p);
    phantoms->Prepare();
    EXPECT_EQ(p->addCalls.size(), 64u);
    // One delete per accepted add: an address that the listing does not confirm must not be left
    // on the link, and the next candidate is then tried.
    EXPECT_EQ(p->deleteCalls.size(), 64u);
    EXPECT_TRUE(phantoms->Added().empty());
    EXPECT_TRUE(p->added.empty());
}

TEST(PhantomIps, AddressThatCannotBeDeletedStaysRecordedUntilTheEnd) {
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"192.168.1.10", "255.255.255.0"}};
    p->links[3] = {{"192.168.1.11", "255.255.255.0"}};
    auto phantoms = Make(p);
    phantoms->Prepare();
    ASSERT_EQ(phantoms->Added().size(), 2u);
    // Read before RemoveAll, while both contexts are still recorded.
    const uint32_t stuck = phantoms->Added().begin()->first;
    // Set only after Prepare, so both adds succeed normally and just the removal of this one
    // fails.
    p->refuseDelete.insert(stuck);

    phantoms->RemoveAll();
    // The refused address must stay in the record, otherwise nothing would know to try it again.
    ASSERT_EQ(phantoms->Added().size(), 1u);
    EXPECT_EQ(phantoms->Added().begin()->first, stuck);

    const std::size_t before = p->deleteCalls.size();
    phantoms.reset();
    ASSERT_EQ(p->deleteCalls.size(), before + 1);  // the destructor tried once more
    EXPECT_EQ(p->deleteCalls.back(), stuck);
    // The platform still holds the address: the destructor accepts the second refusal and does not
    // keep trying.
    EXPECT_EQ(p->added.count(stuck), 1u);
}

TEST(PhantomIps, UnreadableAdaptersMeanNothingHappens) {
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"192.168.1.10", "255.255.255.0"}};
    p->links[3] = {{"192.168.1.11", "255.255.255.0"}};
    p->listFails = true;
    auto phantoms = Make(p);
    EXPECT_NO_THROW(phantoms->Prepare());
    // A failed listing leaves no adapters to work on, so no add is attempted either.
    EXPECT_TRUE(phantoms->Adapters().empty());
    EXPECT_TRUE(p->addCalls.empty());
}

TEST(PhantomIps, RefreshKeepsTextsAndTheWidestMasks) {
    auto p = std::make_shared<Platform>();
    p->links[2] = {{"192.168.1.10", "255.255.255.0"}, {"172.16.4.1", "255.255.0.0"}};
    p->links[3] = {{"10.1.2.3", "255.255.255.252"}};
    auto phantoms = Make(p);
    phantoms->Refresh();
    ASSERT_EQ(phantoms->Adapters().size(), 2u);
    const auto& first = phantoms->Adapters().at(2);
    EXPECT_EQ(Text(first.mask), "255.255.0.0");
    ASSERT_EQ(first.interfaces.size(), 2u);
    EXPECT_EQ(first.interfaces.begin()->second.addressText, "192.168.1.10");
    EXPECT_EQ(first.interfaces.begin()->second.maskText, "255.255.255.0");
    EXPECT_EQ(Text(phantoms->CommonMask()), "255.255.0.0");

    // The common mask only ever widens.
    p->links.erase(2);
    phantoms->Refresh();
    EXPECT_EQ(Text(phantoms->CommonMask()), "255.255.0.0");
}

}  // namespace

namespace {

// The suffix is cut to what fits in 15 characters: nine of enp0s31f6 leave six, ":kestr". A
// 14-character name leaves room for the colon alone, so it is used without any suffix, as is one
// of 15.
TEST(KestrelAddressLabel, StartsWithTheLinkNameAndFitsFifteenCharacters) {
    EXPECT_EQ(KestrelAddressLabel("eth0"), "eth0:kestrel");
    EXPECT_EQ(KestrelAddressLabel("enp0s31f6"), "enp0s31f6:kestr");
    EXPECT_EQ(KestrelAddressLabel("abcdefghijklm"), "abcdefghijklm:k");
    EXPECT_EQ(KestrelAddressLabel("abcdefghijklmn"), "abcdefghijklmn");
    EXPECT_EQ(KestrelAddressLabel("abcdefghijklmno"), "abcdefghijklmno");
}

}  // namespace
