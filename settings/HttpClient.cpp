/*
 * Performs HTTP GET requests over an IPv4 TCP socket that the client opens itself and lends to
 * libcurl. Connect leaves the descriptor in the shared state, Get runs one request on it through
 * the callbacks, and Disconnect closes it. Connected probes the socket and drops it when the peer
 * is gone, so Connect and Get both ask it first. The host must be set before connecting, since an
 * empty one throws. Network failures surface as EIdException or a class derived from it.
 */
#include "settings/HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

// libcurl makes the request; the connection is ours. Connect opens the TCP
// socket with its own time-out, and Get hands that socket to libcurl and
// forbids it to keep or close it, so the connection outlives the request
// until Disconnect, as callers of this client expect.
//
// Connect waits for the connection with poll and SO_ERROR and does not call
// connect() a second time, so the socket stays in its pending-connect state:
// libcurl (7.88 calls connect() even when told the socket is connected) then
// completes it with a connect() that returns 0. A connection carries one
// request that way; a further Get opens a fresh connection first.
struct HttpClientRealState {
    std::string host;
    std::uint16_t port = 80;
    int readTimeoutMs = HttpClientReal::kDefaultReadTimeoutMs;
    // -1 means no connection. The descriptor stored here belongs to this state and is closed by
    // Disconnect; libcurl merely borrows it.
    int fd = -1;
    bool used = false;  // the connection has carried a request
    // The limit of the last successful Connect, which Get reuses when it has to reconnect; at 0 no
    // limit of our own applies.
    int connectTimeoutMs = 0;
    std::string peerAddress;  // numeric form of the connected address
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {};
};

namespace {

// On Linux, error 111 gives "Socket Error # 111: Connection refused."
std::string SocketErrorText(int error) {
    return "Socket Error # " + std::to_string(error) + ": " +
           std::system_category().message(error) + ".";
}

// The result is static as well, so after a failed initialisation every later caller throws too
// instead of going on with an unusable library.
void InitCurlOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw EIdException("HTTP library could not be initialised.");
    }
}

curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr*) {
    const auto* state = static_cast<HttpClientRealState*>(data);
    return state->fd >= 0 ? state->fd : CURL_SOCKET_BAD;
}

int SocketOptions(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// Returning 0 reports a successful close while the descriptor stays open. Really closing it here
// would leave the state holding a number the system may already have given to another file.
int KeepSocket(void*, curl_socket_t) {
    return 0;
}

struct Response {
    std::string body;
    std::string statusLine;
    bool tooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::size_t n = size * count;
    // Subtracting from the limit cannot wrap, because the body never grows past it. With 16777000
    // of the 16777216 bytes held, 216 remain: a chunk of 216 is taken, one of 217 is refused.
    if (n > HttpClientReal::kMaxBodySize - response->body.size()) {
        response->tooLarge = true;
        return 0;  // makes libcurl stop with a write error
    }
    response->body.append(data, n);
    return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::size_t n = size * count;
    std::string line(data, n);
    if (line.starts_with("HTTP/")) {  // the last status line wins over interim ones
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        response->statusLine = line;
    }
    // Any count other than the one received would make libcurl abort the transfer, so lines of no
    // interest are acknowledged too.
    return n;
}

[[noreturn]] void ThrowCurlError(CURL* curl, CURLcode code, const char* detail) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            throw EIdReadTimeout();
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            throw EIdConnClosedGracefully();
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: {
            long osError = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
            if (osError != 0) {
                throw EIdSocketError(static_cast<int>(osError),
                                     SocketErrorText(static_cast<int>(osError)));
            }
            // Without a system error number there is nothing to put in an EIdSocketError, so the
            // general message below is used.
            break;
        }
        default:
            break;
    }
    std::string message = curl_easy_strerror(code);
    if (detail[0] != '\0') {
        message += std::string(": ") + detail;
    }
    throw EIdException(message);
}

}  // namespace

HttpClientReal::HttpClientReal() : state_(std::make_unique<HttpClientRealState>()) {
    InitCurlOnce();
    state_->curl = curl_easy_init();
    if (state_->curl == nullptr) {
        throw EIdException("HTTP library could not be initialised.");
    }
}

HttpClientReal::~HttpClientReal() {
    // Closing the socket is up to us: the cleanup of the libcurl handle does not do it.
    Disconnect();
    curl_easy_cleanup(state_->curl);
}

void HttpClientReal::SetHost(const std::string& host) {
    state_->host = host;
}

void HttpClientReal::SetReadTimeout(int milliseconds) {
    state_->readTimeoutMs = milliseconds;
}

void HttpClientReal::SetPort(std::uint16_t port) {
    state_->port = port;
}

void HttpClientReal::Connect(int timeoutMilliseconds) {
    // A connection the peer has closed is dropped by this check, so it does not stand in the way
    // of a new one.
    if (Connected()) {
        throw EIdAlreadyConnected();
    }
    if (state_->host.empty()) {
        throw EIdException("A host is required.");
    }
    addrinfo hints{};
    // The result is copied into a sockaddr_in below, so only IPv4 answers may come back. The first
    // one is used; others are not tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(state_->port);
    if (const int rc = ::getaddrinfo(state_->host.c_str(), service.c_str(), &hints, &found);
        rc != 0 || found == nullptr) {
        throw EIdSocketError(rc, "Host not found: " + state_->host + ".");
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw EIdSocketError(errno, SocketErrorText(errno));
    }
    // The error is passed by value, so close() can change errno without altering what is reported.
    auto fail = [fd](int error) {
        ::close(fd);
        throw EIdSocketError(error, SocketErrorText(error));
    };
    // A non-blocking TCP connect on Linux always answers EINPROGRESS (the SYN
    // has to make its round trip), which leaves the pending state described above.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            fail(errno);
        }
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
        // rather than the full limit.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (;;) {
            int wait = -1;
            if (timeoutMilliseconds > 0) {
                // Rounding up turns 0.4 ms left into 1, so poll does not give up early. A deadline
                // passed by 3 ms gives -3, raised to 0 because poll takes a negative value as no
                // limit.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                wait = static_cast<int>(std::max<long long>(left.count(), 0));
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                fail(errno);
            }
            if (ready == 0) {
                ::close(fd);
                throw EIdConnectTimeout();
            }
            break;
        }
        // poll also reports the socket ready when the connection failed; SO_ERROR tells the two
        // apart.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            fail(errno);
        }
        if (error != 0) {
            fail(error);
        }
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    state_->peerAddress = text;
    // Stored only once the connection stands, so a failed Connect leaves the client disconnected.
    state_->fd = fd;
    state_->used = false;
    state_->connectTimeoutMs = timeoutMilliseconds;
}

void HttpClientReal::Disconnect() {
    if (state_->fd >= 0) {
        ::close(state_->fd);
        state_->fd = -1;
    }
}

bool HttpClientReal::Connected() {
    if (state_->fd < 0) {
        return false;
    }
    char byte = 0;
    // Peeking leaves an unread byte in place for libcurl. A result of 0 means the peer closed its
    // side, while EAGAIN means the connection is open but quiet.
    const ssize_t n = ::recv(state_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        return true;
    }
    Disconnect();  // the peer closed or reset it
    return false;
}

std::string HttpClientReal::Get(const std::string& url) {
    if (url.empty() || url.front() != '/') {
        throw EIdException("Only a path on the host can be requested: " + url);
    }
    // Blanks and control characters would end the request line early.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            throw EIdException("The path holds a blank or control character.");
        }
    }
    // This comes before the Connected check: a used socket may still be open, and would then be
    // taken for a second request.
    if (state_->used) {
        Disconnect();
    }
    if (!Connected()) {
        Connect(state_->connectTimeoutMs);
    }
    // Set before the request runs, so a failed one also retires the connection.
    state_->used = true;
    CURL* curl = state_->curl;
    // Clears the options of the previous request, among them pointers to its Response, which no
    // longer exists.
    curl_easy_reset(curl);
    state_->error[0] = '\0';
    Response response;
    const std::string fullUrl =
        "http://" + state_->peerAddress + ":" + std::to_string(state_->port) + url;
    curl_slist* headers = nullptr;
    // The URL carries the numeric address, so a host given by name has to be sent in its own
    // header. A host "camera" on port 8080 gives "Host: camera:8080"; on port 80 the port is left
    // out.
    if (state_->host != state_->peerAddress) {
        std::string hostHeader = "Host: " + state_->host;
        if (state_->port != 80) {
            hostHeader += ':';
            hostHeader += std::to_string(state_->port);
        }
        headers = curl_slist_append(headers, hostHeader.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, fullUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state_->error);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, state_.get());
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, SocketOptions);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, KeepSocket);
    // A fresh connection makes libcurl ask OpenSocket for the socket, and forbidding reuse keeps
    // it from holding on to that socket after the request.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    if (state_->readTimeoutMs > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(state_->readTimeoutMs));
    }
    const CURLcode code = curl_easy_perform(curl);
    // libcurl reads the list during the request without copying it, so it is freed only now; a
    // null list is accepted.
    curl_slist_free_all(headers);
    // Tested before the result code, since the abort by OnBody would otherwise appear as a plain
    // write error.
    if (response.tooLarge) {
        throw EIdException("Response too large.");
    }
    if (code != CURLE_OK) {
        ThrowCurlError(curl, code, state_->error);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 302 throws here, while a 204 passes and returns an empty
    // body.
    if (status < 200 || status > 299) {
        throw EIdHTTPProtocolException(static_cast<int>(status),
                                       response.statusLine.empty()
                                           ? "HTTP status " + std::to_string(status)
                                           : response.statusLine);
    }
    return std::move(response.body);
}

std::unique_ptr<HttpClient> CreateHttpClient() {
    return std::make_unique<HttpClientReal>();
}

void HttpGetOnce(HttpClient& client, const std::string& url, int connectTimeoutMilliseconds) {
    try {
        client.Connect(connectTimeoutMilliseconds);
        client.Get(url);  // only the answer's arrival matters
        client.Disconnect();
    } catch (const EIdException&) {
        try {
            // This also closes a connection that was open before the call, when Connect threw
            // because of it.
            if (client.Connected()) {
                client.Disconnect();
            }
        } catch (const EIdException&) {
        }
        // The inner handler has ended, so this rethrows the exception of the request itself.
        throw;
    }
}
