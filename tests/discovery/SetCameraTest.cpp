// Reply parsing, address text and ordering of the camera search.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/ReplyAddress.h"
#include "discovery/SetCamera.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply as the cameras send it: text, kind, MAC, IPv4.
Bytes Reply(std::uint8_t kind, Bytes mac, Bytes ip) {
    // These 21 characters put the kind at offset 21, the MAC at 22 to 27 and the IPv4 address at
    // 28 to 31, so a whole reply is 32 bytes. The lengths given to Cut depend on this.
    const std::string text = "Kelvane_Sorent-KS7000";
    Bytes out(text.begin(), text.end());
    out.push_back(kind);
    out.insert(out.end(), mac.begin(), mac.end());
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
}

const Bytes kMac{0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
const Bytes kIp{0xC0, 0xA8, 0x01, 0x2A};

TEST(SetCameraParse, ReadsMacThenIpIntoIpThenMac) {
    SetCamera finder;
    Bytes reply = Reply(1, kMac, kIp);
    KS7000AddrInherit record;
    ASSERT_TRUE(finder.ParseReply(reply.data(), reply.size(), record));
    EXPECT_EQ(Bytes(record.mac, record.mac + 6), kMac);
    EXPECT_EQ(Bytes(record.ip, record.ip + 4), kIp);
    EXPECT_EQ(record.IpText(), GString("192.168.1.42"));
}

TEST(SetCameraParse, TrailingBytesAreNotRead) {
    SetCamera finder;
    Bytes reply = Reply(1, kMac, kIp);
    // Pads the 32 bytes to 64, so a parser that insisted on the exact length or counted from the
    // end would fail.
    reply.resize(64, 0xEE);
    KS7000AddrInherit record;
    ASSERT_TRUE(finder.ParseReply(reply.data(), reply.size(), record));
    EXPECT_EQ(record.IpText(), GString("192.168.1.42"));
}

// A reply that must be rejected, with the name gtest shows for it.
struct IgnoredCase {
    const char* name;
    Bytes reply;
};

class SetCameraIgnored : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(SetCameraIgnored, LeavesTheRecordAlone) {
    SetCamera finder;
    const Bytes& reply = GetParam().reply;
    // Starts as zeros, so any byte written before the reply was rejected would show in the checks
    // below.
    KS7000AddrInherit record;
    EXPECT_FALSE(finder.ParseReply(reply.data(), reply.size(), record));
    EXPECT_EQ(Bytes(record.mac, record.mac + 6), Bytes(6, 0));
    EXPECT_EQ(Bytes(record.ip, record.ip + 4), Bytes(4, 0));
}

// The complete reply is present but begins three bytes late; the parser must not search for the
// text.
Bytes Shifted() {
    Bytes reply = Reply(1, kMac, kIp);
    reply.insert(reply.begin(), {0x00, 0x01, 0x02});
    return reply;
}

// Keeps the first bytes of a valid reply: 21 end after the text, 28 after the MAC, and 31 lack
// just the last address byte.
Bytes Cut(std::size_t length) {
    Bytes reply = Reply(1, kMac, kIp);
    reply.resize(length);
    return reply;
}

// Only the case of the first letter differs, so the text must match exactly.
Bytes Misspelt() {
    Bytes reply = Reply(1, kMac, kIp);
    reply[0] = 'k';
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SetCameraIgnored,
    ::testing::Values(IgnoredCase{"kind2", Reply(2, kMac, kIp)},
                      IgnoredCase{"kind0", Reply(0, kMac, kIp)},
                      IgnoredCase{"foreign", Bytes{'h', 'e', 'l', 'l', 'o'}},
                      IgnoredCase{"empty", Bytes{}}, IgnoredCase{"misspelt", Misspelt()},
                      IgnoredCase{"textOnly", Cut(21)}, IgnoredCase{"noIp", Cut(28)},
                      IgnoredCase{"oneShort", Cut(31)}, IgnoredCase{"textNotAtStart", Shifted()}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(KS7000Addr, NewRecordIsZero) {
    KS7000AddrInherit record;
    // Comparing raw memory with ten bytes also pins the size of KS7000Addr: six for the MAC and
    // four for the address, with no padding.
    EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(&record),
                    reinterpret_cast<std::uint8_t*>(&record) + sizeof(KS7000Addr)),
              Bytes(10, 0));
    EXPECT_EQ(record.IpText(), GString("0.0.0.0"));
}

TEST(KS7000Addr, IpTextHasNoLeadingZeros) {
    KS7000AddrInherit record;
    const std::uint8_t ip[4] = {192, 168, 0, 5};
    std::copy(ip, ip + 4, record.ip);
    EXPECT_EQ(record.IpText(), GString("192.168.0.5"));
    const std::uint8_t top[4] = {255, 255, 255, 255};
    std::copy(top, top + 4, record.ip);
    // Goes through the free function instead of the member, with the longest possible text, 15
    // characters.
    EXPECT_EQ(IpText(record), GString("255.255.255.255"));
}

TEST(CompareKS7000Addr, OrdersByUnsignedMacBytesAndIgnoresIp) {
    KS7000Addr low, high, sameMac;
    const std::uint8_t a[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x7F};
    // 0x80 is above 0x7F only as an unsigned byte; compared as signed it would be -128 and sort
    // first.
    const std::uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x80};
    std::copy(a, a + 6, low.mac);
    std::copy(b, b + 6, high.mac);
    std::copy(a, a + 6, sameMac.mac);
    // The two records with equal MACs get different addresses, so an ordering that looked at the
    // address would tell them apart.
    low.ip[0] = 200;
    sameMac.ip[0] = 10;
    CompareKS7000Addr less;
    EXPECT_TRUE(less(low, high));
    EXPECT_FALSE(less(high, low));
    EXPECT_FALSE(less(low, sameMac));
    EXPECT_FALSE(less(sameMac, low));

    SetCamera::Found found;
    found.insert(KS7000AddrInherit(low));
    // Equal MACs count as the same camera, so the second insert is refused and the address found
    // first, beginning with 200, stays.
    EXPECT_FALSE(found.insert(KS7000AddrInherit(sameMac)).second);
    EXPECT_EQ(found.begin()->ip[0], 200);
}

TEST(SetCamera, StartsWithNoCameras) {
    SetCamera finder;
    EXPECT_TRUE(finder.Cameras().empty());
}

}  // namespace

namespace {

struct NamedCase {
    std::uint8_t ip[4];
    bool usable;
};

// Builds the value through AddressOf, so the tests need not assume its byte order.
std::uint32_t Net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    return AddressOf(bytes);
}

}  // namespace

TEST(ReplyAddress, OnlyUnicastNamedAddressesAreUsable) {
    const NamedCase cases[] = {
        {{0, 0, 0, 0}, false},         {{0, 1, 2, 3}, false},   {{127, 0, 0, 1}, false},
        {{127, 255, 0, 9}, false},     {{224, 0, 0, 1}, false}, {{239, 255, 255, 250}, false},
        {{255, 255, 255, 255}, false}, {{1, 0, 0, 0}, true},    {{10, 1, 0, 20}, true},
        {{126, 255, 255, 255}, true},  {{128, 0, 0, 1}, true},  {{192, 168, 1, 10}, true},
        {{223, 255, 255, 254}, true},  {{240, 0, 0, 1}, true},  {{255, 255, 255, 254}, true},
    };
    for (const NamedCase& c : cases) {
        EXPECT_EQ(UnicastNamedAddress(c.ip), c.usable)
            << int(c.ip[0]) << "." << int(c.ip[1]) << "." << int(c.ip[2]) << "." << int(c.ip[3]);
    }
}

TEST(ReplyAddress, LocalNetworksAreTheAdaptersMaskedAddresses) {
    const std::vector<LocalNetwork> networks{{Net(192, 168, 1, 5), Net(255, 255, 255, 0)},
                                             {Net(1, 1, 1, 4), Net(255, 255, 255, 0)},
                                             {Net(10, 0, 0, 1), Net(255, 0, 0, 0)}};
    EXPECT_TRUE(OnLocalNetwork(Net(192, 168, 1, 200), networks));
    EXPECT_TRUE(OnLocalNetwork(Net(1, 1, 1, 9), networks));  // a temporary network
    EXPECT_TRUE(OnLocalNetwork(Net(10, 200, 3, 4), networks));
    EXPECT_FALSE(OnLocalNetwork(Net(192, 168, 2, 1), networks));
    EXPECT_FALSE(OnLocalNetwork(Net(8, 8, 8, 8), networks));
    // Without any adapters nothing is local.
    EXPECT_FALSE(OnLocalNetwork(Net(192, 168, 1, 200), {}));
    // An address without a mask makes no network.
    EXPECT_FALSE(OnLocalNetwork(Net(9, 9, 9, 9), {{Net(9, 9, 9, 9), 0}}));
}
