/*
 * Drives the HTTP client against a small server on the loopback address and checks both ends: what
 * the caller gets back or catches, and what the server saw. Tests that go through HttpGetOnce wrap
 * the real client in a RecordingClient, whose counts show that a connection once opened is closed
 * again on success and on failure, and that one never opened isn't. The others call Connect, Get
 * and Disconnect directly.
 */
#include "settings/HttpClient.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "LoopbackHttpServer.h"

namespace {

using namespace std::chrono_literals;

// Long enough never to matter on a loaded machine; only reached on failure.
constexpr auto kPatience = 10s;

// Only sets the target; no connection is made until Connect or Get is called.
std::unique_ptr<HttpClient> ClientFor(std::uint16_t port) {
    std::unique_ptr<HttpClient> client = CreateHttpClient();
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    return client;
}

TEST(HttpClient, ModelRequestSucceedsAndClosesTheConnection) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply::Ok("KS7010 model page"));
    // Declared before the recording client that wraps it, so it is destroyed after it.
    const auto real = ClientFor(server.Port());
    RecordingClient client(*real);

    HttpGetOnce(client, "/get?model", 500);

    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.gets, 1);
    EXPECT_EQ(client.disconnects, 1);
    EXPECT_FALSE(client.Connected());
    // The client's own state says it is closed; this waits until the server has seen the close
    // too.
    EXPECT_TRUE(server.WaitForClientCloses(1, kPatience));
    const auto heads = server.RequestHeads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET /get?model HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"),
              std::string::npos)
        << heads[0];
}

TEST(HttpClient, GetReturnsTheBodyAndKeepsTheConnectionOpen) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply::Ok("7010"));
    const auto client = ClientFor(server.Port());

    client->Connect(500);
    EXPECT_TRUE(client->Connected());
    EXPECT_EQ(client->Get("/get?model"), "7010");
    EXPECT_TRUE(client->Connected());
    EXPECT_EQ(server.Accepted(), 1);

    client->Disconnect();
    EXPECT_FALSE(client->Connected());
    EXPECT_TRUE(server.WaitForClientCloses(1, kPatience));
}

// A connection carries one request. The second Get drops the one that "/a" used and opens another
// by itself, which is why two are accepted for two requests.
TEST(HttpClient, FurtherGetGoesOnAFreshConnection) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply::Ok("7010"));
    const auto client = ClientFor(server.Port());

    client->Connect(500);
    EXPECT_EQ(client->Get("/a"), "7010");
    EXPECT_EQ(client->Get("/b"), "7010");
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(server.WaitForClientCloses(1, kPatience));  // the first one
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_EQ(server.Requests(), 2);
    client->Disconnect();
}

TEST(HttpClient, GetConnectsByItselfWhenNotConnected) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply::Ok("x"));
    const auto client = ClientFor(server.Port());
    EXPECT_EQ(client->Get("/"), "x");
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpClient, RefusedConnectionMakesNoDisconnect) {
    RefusingPort port;
    const auto real = ClientFor(port.Port());
    RecordingClient client(*real);

    try {
        HttpGetOnce(client, "/get?model", 500);
        FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), ECONNREFUSED);
        EXPECT_NE(e.message().find("Connection refused"), std::string::npos) << e.message();
    }
    // The connect failed, so no request may follow, and there is nothing to disconnect.
    EXPECT_EQ(client.gets, 0);
    EXPECT_EQ(client.disconnects, 0);
    EXPECT_FALSE(client.Connected());
}

struct StatusCase {
    int status;
    std::string reason;
};

// Lets a failed test print its case as "404 Not Found" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const StatusCase& c) {
    return os << c.status << " " << c.reason;
}

class ErrorStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ErrorStatus, ClosesTheOpenConnectionBeforeTheExceptionPasses) {
    const StatusCase& c = GetParam();
    LoopbackHttpServer server(LoopbackHttpServer::Reply::Status(c.status, c.reason));
    const auto real = ClientFor(server.Port());
    RecordingClient client(*real);

    try {
        HttpGetOnce(client, "/get?model", 500);
        FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), c.status);
        EXPECT_EQ(e.message(), "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason);
        // Closed by the time the caller sees the exception.
        EXPECT_EQ(client.disconnects, 1);
        EXPECT_FALSE(real->Connected());
    }
    EXPECT_TRUE(server.WaitForClientCloses(1, kPatience));
}

// 301 is among them because a redirect isn't followed: it reaches the caller as an exception like
// the other two.
INSTANTIATE_TEST_SUITE_P(Statuses, ErrorStatus,
                         ::testing::Values(StatusCase{404, "Not Found"},
                                           StatusCase{500, "Internal Server Error"},
                                           StatusCase{301, "Moved Permanently"}),
                         [](const auto& p) { return std::to_string(p.param.status); });

TEST(HttpClient, SilentServerGivesAReadTimeout) {
    LoopbackHttpServer server(
        LoopbackHttpServer::Reply::Behaviour(LoopbackHttpServer::Mode::Silent));
    const auto real = ClientFor(server.Port());
    // Cuts the wait short, since this server never answers. Connecting succeeds, so the time-out
    // comes while reading and the connection still has to be closed.
    real->SetReadTimeout(200);
    RecordingClient client(*real);

    EXPECT_THROW(HttpGetOnce(client, "/get?model", 500), EIdReadTimeout);
    EXPECT_EQ(client.disconnects, 1);
    EXPECT_TRUE(server.WaitForClientCloses(1, kPatience));
}

TEST(HttpClient, ServerClosingWithoutAnswerIsAGracefulClose) {
    LoopbackHttpServer server(
        LoopbackHttpServer::Reply::Behaviour(LoopbackHttpServer::Mode::CloseAtOnce));
    const auto real = ClientFor(server.Port());
    RecordingClient client(*real);

    EXPECT_THROW(HttpGetOnce(client, "/get?model", 500), EIdConnClosedGracefully);
    EXPECT_FALSE(client.Connected());
}

TEST(HttpClient, OversizedBodyIsRefused) {
    LoopbackHttpServer server(
        LoopbackHttpServer::Reply::Behaviour(LoopbackHttpServer::Mode::EndlessBody));
    const auto real = ClientFor(server.Port());
    RecordingClient client(*real);

    try {
        HttpGetOnce(client, "/get?model", 500);
        FAIL() << "no exception";
    } catch (const EIdException& e) {
        // The body never ends, so the client has to stop at a limit of its own; otherwise this
        // call would not return.
        EXPECT_EQ(e.message(), "Response too large.");
    }
    EXPECT_EQ(client.disconnects, 1);
}

TEST(HttpClient, MisuseIsReportedAsEIdException) {
    LoopbackHttpServer server(LoopbackHttpServer::Reply::Ok("x"));
    const auto client = ClientFor(server.Port());

    client->Connect(500);
    EXPECT_THROW(client->Connect(500), EIdAlreadyConnected);
    EXPECT_THROW(client->Get("http://127.0.0.1/get?model"), EIdException);
    // The line break would end the request line early and let the rest pass as a header.
    EXPECT_THROW(client->Get("/bad path\r\nX: y"), EIdException);
    client->Disconnect();
    client->Disconnect();  // a second one does nothing

    // This client was given no host, and Connect must say so with an exception of the same family.
    const auto noHost = CreateHttpClient();
    EXPECT_THROW(noHost->Connect(500), EIdException);
}

TEST(HttpClient, FailuresBelongToThePlatformExceptionFamily) {
    RefusingPort port;
    const auto client = ClientFor(port.Port());
    // Callers may catch the general Exception and still get the socket errors.
    EXPECT_THROW(client->Connect(500), Exception);
}

}  // namespace
