// The connect time-out needs an address that nobody answers. The test makes
// it in a network namespace of its own, the lab's private one for a child
// process (rootless where need be): a veth pair with 10.253.1.1/24 and a
// fixed neighbour entry for 10.253.1.2, whose frames the other end drops. The
// namespace goes away with the child.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "settings/HttpClient.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"

namespace {

constexpr const char* kSilentAddress = "10.253.1.2";

bool RunIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{lab::NetLab::IpProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::Status(argv, std::chrono::seconds(10)) == 0;
}

// Empty on success, else why the lab could not be made.
std::string MakeSilentNeighbour() {
    const bool ok = RunIp({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) &&
                    RunIp({"addr", "add", "10.253.1.1/24", "dev", "kv0"}) &&
                    RunIp({"link", "set", "kv0", "up"}) && RunIp({"link", "set", "kv1", "up"}) &&
                    RunIp({"neigh", "replace", kSilentAddress, "lladdr", "02:00:00:00:00:02", "dev",
                           "kv0", "nud", "permanent"});
    return ok ? "" : "ip could not set up the lab namespace";
}

std::string LabChild() {
    if (const std::string reason = MakeSilentNeighbour(); !reason.empty()) {
        return "skip " + reason;
    }
    const auto real = CreateHttpClient();
    real->SetHost(kSilentAddress);
    RecordingClient client(*real);
    try {
        HttpGetOnce(client, "/get?model", 500);
        return "no exception";
    } catch (const EIdConnectTimeout& e) {
        return "timeout '" + e.message() + "' disconnects=" + std::to_string(client.disconnects) +
               " connected=" + std::to_string(client.Connected());
    } catch (const Exception& e) {
        return "other '" + e.message() + "'";
    }
}

TEST(HttpClientLab, ConnectToAnAddressWithoutHostTimesOut) {
    const std::string result = lab::NetLab::RunIsolated(LabChild);
    if (result.starts_with("skip ")) {
        GTEST_SKIP() << result.substr(5);
    }
    EXPECT_EQ(result, "timeout 'Connect timed out.' disconnects=0 connected=0");
}

}  // namespace
