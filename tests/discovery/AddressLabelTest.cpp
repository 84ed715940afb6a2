// The marks kestrel-netadmin checks before it acts, and that they admit every
// address PhantomIps can ask for.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "discovery/AddressLabel.h"
#include "discovery/PhantomIps.h"

namespace {

uint32_t Host(const char* dotted) {
    return ntohl(inet_addr(dotted));
}

TEST(AddressLabel, MarksOnlyLabelsOfTheInterfaceWithRoomForTheMarker) {
    EXPECT_TRUE(IsKestrelAddressLabel("lan0", "lan0:kestrel"));
    EXPECT_TRUE(IsKestrelAddressLabel("kestrelveth01", "kestrelveth01:k"));
    EXPECT_FALSE(IsKestrelAddressLabel("lan0", "lan0"));
    EXPECT_FALSE(IsKestrelAddressLabel("lan0", "lan1:kestrel"));
    EXPECT_FALSE(IsKestrelAddressLabel("lan0", "lan0:kestrel2"));
    EXPECT_FALSE(IsKestrelAddressLabel("lan0", ""));
    // 14 characters leave no room: the label would be the bare name.
    EXPECT_FALSE(IsKestrelAddressLabel("abcdefghijklmn", "abcdefghijklmn"));
}

struct CandidateCase {
    const char* address;
    bool temporary;
};

class TemporaryCandidate : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(TemporaryCandidate, FollowsTheRangesOfTheTemporaryAddresses) {
    EXPECT_EQ(IsTemporaryCandidate(Host(GetParam().address)), GetParam().temporary);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryCandidate,
    ::testing::Values(CandidateCase{"1.1.1.3", false}, CandidateCase{"1.1.1.4", true},
                      CandidateCase{"1.1.2.3", true}, CandidateCase{"1.1.2.2", false},
                      CandidateCase{"1.1.2.0", false}, CandidateCase{"1.1.2.255", false},
                      CandidateCase{"0.0.0.5", false}, CandidateCase{"127.0.0.5", false},
                      CandidateCase{"192.168.1.10", true}, CandidateCase{"223.255.255.254", true},
                      CandidateCase{"224.0.0.5", false}, CandidateCase{"255.255.255.254", false}));

// Two adapters of one network under `mask`, which becomes the common mask.
class TwoAdapters : public AdapterPlatform {
public:
    explicit TwoAdapters(const char* mask) : mask_(inet_addr(mask)) {}
    bool ListAdapters(std::vector<AdapterInfo>& adapters) override {
        adapters = {{2, "lan0", "", {{1, inet_addr("192.168.7.10"), mask_}}},
                    {3, "lan1", "", {{2, inet_addr("192.168.7.11"), mask_}}}};
        return true;
    }
    bool AddAddress(uint32_t, uint32_t, uint32_t, uint32_t&) override { return false; }
    bool DeleteAddress(uint32_t) override { return false; }

private:
    uint32_t mask_;
};

// A refused candidate only costs an attempt, but one the helper always
// refused would leave an adapter without its address.
TEST(TemporaryCandidate, AdmitsEveryCandidatePhantomIpsGives) {
    for (const char* mask : {"255.255.255.0", "255.255.0.0", "255.255.255.252"}) {
        PhantomIps phantoms(std::make_unique<TwoAdapters>(mask));
        phantoms.Refresh();
        ASSERT_EQ(phantoms.CommonMask(), inet_addr(mask));
        PhantomIps::NetSet networks{inet_addr("1.1.1.0"), inet_addr("1.1.3.0"),
                                    inet_addr("1.2.0.0"), inet_addr("192.168.7.0")};
        uint32_t candidate = inet_addr("1.1.1.3");
        for (int i = 0; i < 3000; ++i) {
            candidate = phantoms.NextFree(candidate, networks);
            ASSERT_NE(candidate, 0u);
            ASSERT_TRUE(IsTemporaryCandidate(ntohl(candidate)))
                << mask << " " << inet_ntoa(in_addr{candidate});
        }
    }
}

}  // namespace
