// Broadcast inside a network namespace of the test's own, so no datagram
// reaches a real network. Each test runs its body on a thread inside a fresh
// namespace of the lab, removed when the test ends.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "foundation/GException.h"
#include "net/GIdUDPBase.h"
#include "tests/support/NetLab.h"

namespace {

// Runs body in a new network namespace with only loopback, up; false when the
// system does not let us make one.
bool InOwnNetworkNamespace(const std::function<void()>& body) {
    if (!lab::NetLab::Available()) {
        return false;
    }
    lab::NetLab lab;
    lab::RunIn(lab.Namespace("bcast"), body);
    return true;
}

// Only inside the test's own namespace: a default route through loopback, so
// a limited broadcast has somewhere to go.
void RouteEverythingThroughLoopback() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    ASSERT_EQ(ioctl(fd, SIOCADDRT, &route), 0) << std::strerror(errno);
    close(fd);
}

int BroadcastOption(const GIdUDPBase& socket) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(socket.Handle(), SOL_SOCKET, SO_BROADCAST, &value, &length);
    return value;
}

TEST(UdpBroadcast, ReachesListenersAndSwitchesTheOptionOffAgain) {
    const bool ran = InOwnNetworkNamespace([] {
        RouteEverythingThroughLoopback();
        const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

        GIdUDPBase sender;
        sender.Broadcast("probe", 5, ntohs(address.sin_port));
        EXPECT_EQ(BroadcastOption(sender), 0);

        pollfd entry{listener, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 5000), 1);
        char buffer[16] = {};
        const ssize_t n = recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "probe");
        close(listener);
    });
    if (!ran) {
        GTEST_SKIP() << "no permission to create a network namespace";
    }
}

TEST(UdpBroadcast, FailureIsReportedAndLeavesTheOptionOff) {
    const bool ran = InOwnNetworkNamespace([] {
        // No route for the limited broadcast in a namespace with only loopback.
        GIdUDPBase sender;
        try {
            sender.Broadcast("probe", 5, 9);
            ADD_FAILURE() << "broadcast without a route succeeded";
        } catch (const GIdEBroadcast& e) {
            EXPECT_STREQ(e.what(), "broadcast failed");
            EXPECT_EQ(e.ErrorCode(), ENETUNREACH);
        }
        EXPECT_EQ(BroadcastOption(sender), 0);
        // The socket stays usable.
        EXPECT_THROW(sender.ReceiveString(timeval{0, 0}), GIdETimeout);
    });
    if (!ran) {
        GTEST_SKIP() << "no permission to create a network namespace";
    }
}

}  // namespace
