// Identification with retries against a virtual camera on loopback.
#include "flows/Identify.h"

#include <gtest/gtest.h>

#include "FlowsSupport.h"
#include "foundation/GException.h"

using namespace flowtest;
using kestrel::sim::CameraServer;
using kestrel::sim::TextForm;

namespace {

// One row of the retry table. On success, starts is failures + 1, as each armed failure spoils one
// identification. When the attempts run out, starts equals attempts, however many failures remain
// armed.
struct RetryCase {
    const char* name;
    int attempts;
    int pauseMs;
    unsigned failures;  // identifications the camera spoils with an error packet
    bool succeeds;
    int starts;  // identifications the camera sees begin
    int sleeps;  // pauses on the clock
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

// The table's fixture. InstallStreamMemory() runs before each row, ahead of any client the test
// body creates.
class IdentifyRetries : public ::testing::TestWithParam<RetryCase> {
protected:
    void SetUp() override { InstallStreamMemory(); }
};

}  // namespace

TEST_P(IdentifyRetries, RetriesNetworkFailuresOnly) {
    const RetryCase& c = GetParam();
    auto config = Loopback("127.0.0.1", 0, 0x01);
    // Error packets instead of silence: the failures come at once, and the
    // binary read of the model register is the one that fails.
    config.textForm = TextForm::Error;
    CameraServer server(config);
    // Armed before the client sends anything, so the very first identification is already hit.
    // Each failed reg_get costs one whole attempt, which makes the number of failures the number
    // of lost attempts.
    server[0].failNext("reg_get", c.failures);
    KS7000Client client(1);
    client.SetIP("127.0.0.1");
    client.SetPort(server[0].tftpPort());
    client.SetTimeout(kTimeout);
    client.SetTransferTimeout(kTimeout);
    FakeFlowClock clock;

    if (c.succeeds) {
        const auto info =
            IdentifyWithRetries(client, c.attempts, FlowClock::Duration{c.pauseMs}, clock);
        EXPECT_EQ(info.model, 7010u);
        EXPECT_EQ(info.version, 62100u);
    } else {
        // After the last attempt the network error itself reaches the caller, instead of an empty
        // or partial result.
        EXPECT_THROW(IdentifyWithRetries(client, c.attempts, FlowClock::Duration{c.pauseMs}, clock),
                     GIdException);
    }
    EXPECT_EQ(IdentifyStarts(server[0]), c.starts);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
    // Checks the length of the pauses as well as their number: four pauses of 100 ms must add up
    // to 400 ms.
    EXPECT_EQ(clock.Slept(), FlowClock::Duration{c.sleeps * c.pauseMs});
}

// The search rows make up to three attempts with a pause of 0 and expect no sleep call at all, not
// sleeps of length zero. The typed rows pause only between attempts, so five attempts make four
// pauses. In typed_gives_up nine failures are armed but only five are used up.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentifyRetries,
    ::testing::Values(RetryCase{"search_first_try", kSearchIdentifyAttempts, 0, 0, true, 1, 0},
                      RetryCase{"search_third_try", kSearchIdentifyAttempts, 0, 2, true, 3, 0},
                      RetryCase{"search_gives_up", kSearchIdentifyAttempts, 0, 3, false, 3, 0},
                      RetryCase{"typed_fifth_try", kTypedIdentifyAttempts, 100, 4, true, 5, 4},
                      RetryCase{"typed_gives_up", kTypedIdentifyAttempts, 100, 9, false, 5, 4}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IdentifyRetriesOther, ACameraClientErrorIsNotRetried) {
    InstallStreamMemory();
    // A 7050 reporting version 0 cannot be identified: no network failure.
    auto config = Loopback("127.0.0.1", 0, 0x01, 7050);
    config.version = 0;
    CameraServer server(config);
    KS7000Client client(1);
    client.SetIP("127.0.0.1");
    client.SetPort(server[0].tftpPort());
    client.SetTimeout(kTimeout);
    client.SetTransferTimeout(kTimeout);
    FakeFlowClock clock;

    // The two handlers tell the error classes apart: GIdException is what the retry loop repeats,
    // and EKSCameraUnknown must pass through it untouched. FAIL() returns from the test, so the
    // counts below are checked only after the expected exception.
    try {
        IdentifyWithRetries(client, kTypedIdentifyAttempts, kTypedIdentifyPause, clock);
        FAIL() << "identified a camera of unknown version";
    } catch (const GIdException&) {
        FAIL() << "taken for a network failure";
    } catch (const EKSCameraUnknown& e) {
        EXPECT_STREQ(e.what(), "Version of camera is unknown");
    }
    // One start and no pause, although five attempts were allowed: the error ended the loop at
    // once.
    EXPECT_EQ(IdentifyStarts(server[0]), 1);
    EXPECT_EQ(clock.Sleeps(), 0);
}

TEST(LearnMacAddress, ComesFromTheImageTrailer) {
    InstallStreamMemory();
    // The address must be learned the same way from both models, so each gets its own server and a
    // fresh client that has no address yet.
    for (std::uint16_t model : std::initializer_list<std::uint16_t>{7010, 7095}) {
        SCOPED_TRACE(model);
        CameraServer server(Loopback("127.0.0.1", 0, 0x3F, model));
        KS7000Client client(1);
        client.SetIP("127.0.0.1");
        client.SetPort(server[0].tftpPort());
        client.SetTimeout(kTimeout);
        client.SetTransferTimeout(kTimeout);
        FakeFlowClock clock;
        IdentifyWithRetries(client, kTypedIdentifyAttempts, kTypedIdentifyPause, clock);

        const KS7000Client::MacAddress mac = LearnMacAddress(client);

        // Only the last byte, 0x3F, is chosen here, through the Loopback() argument. The first
        // five are the helper's fixed ones.
        EXPECT_EQ(mac, (KS7000Client::MacAddress{0x02, 0x00, 0x00, 0x0B, 0xC2, 0x3F}));
        // Shows where the address came from: the camera must have been asked for a picture, a
        // command whose name starts with "image".
        bool sawImage = false;
        for (const auto& c : server[0].commands()) {
            sawImage = sawImage || c.name.rfind("image", 0) == 0;
        }
        EXPECT_TRUE(sawImage);
    }
}

// A typed camera's picture, asked for its MAC address, gets the typed
// attempts: a lost picture request does not end the camera's work.
struct TypedPictureCase {
    const char* name;
    unsigned lost;  // picture requests lost on their way
    bool succeeds;
};

void PrintTo(const TypedPictureCase& c, std::ostream* os) {
    *os << c.name;
}

class TypedPicture : public ::testing::TestWithParam<TypedPictureCase> {};

TEST_P(TypedPicture, LearnsTheMacAddressWithTheTypedAttempts) {
    InstallStreamMemory();
    const TypedPictureCase& c = GetParam();
    CameraServer server(Loopback("127.0.0.1", 0, 0x3F, 7010));
    // Only picture requests are dropped, so identification itself succeeds and any repeat is due
    // to the picture alone.
    server[0].dropNext("image", c.lost);
    KS7000Client client(1);
    client.SetIP("127.0.0.1");
    client.SetPort(server[0].tftpPort());
    client.SetTimeout(kTimeout);
    client.SetTransferTimeout(kTimeout);
    FakeFlowClock clock;

    if (c.succeeds) {
        // The last argument asks for the MAC address too, which is what makes the call fetch a
        // picture.
        const TypedCamera camera = IdentifyTypedCamera(client, clock, true);
        ASSERT_TRUE(camera.mac.has_value());
        EXPECT_EQ(*camera.mac, (KS7000Client::MacAddress{0x02, 0x00, 0x00, 0x0B, 0xC2, 0x3F}));
        EXPECT_EQ(camera.info.model, 7010u);
    } else {
        EXPECT_THROW(IdentifyTypedCamera(client, clock, true), GIdException);
    }
    // The camera's list holds lost requests too, with ok false. Counting both kinds separates the
    // attempts made from the pictures delivered.
    int asked = 0;
    int served = 0;
    for (const auto& command : server[0].commands()) {
        if (command.name.rfind("image", 0) == 0) {
            ++asked;
            served += command.ok ? 1 : 0;
        }
    }
    // On success every lost request costs one attempt and one more gets through: 4 lost gives 5.
    // With 5 lost the attempts run out, so the limit itself is expected.
    const int attempts = c.succeeds ? static_cast<int>(c.lost) + 1 : kTypedIdentifyAttempts;
    EXPECT_EQ(asked, attempts);
    EXPECT_EQ(served, c.succeeds ? 1 : 0);
    EXPECT_EQ(clock.Sleeps(), attempts - 1);
    EXPECT_EQ(clock.Slept(), kTypedIdentifyPause * (attempts - 1));
}

INSTANTIATE_TEST_SUITE_P(Table, TypedPicture,
                         ::testing::Values(TypedPictureCase{"first_try", 0, true},
                                           TypedPictureCase{"fifth_try", 4, true},
                                           TypedPictureCase{"gives_up", 5, false}),
                         [](const auto& p) { return std::string(p.param.name); });
