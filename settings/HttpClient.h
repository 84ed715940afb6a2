#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Exception.h"

// Failures of the HTTP client. The family sits under Exception, beside the
// GException tree, so the flows' handlers see it as a platform error.
class EIdException : public Exception {
public:
    using Exception::Exception;
};

// A failed socket call; LastError() is its errno (the resolver's code when
// the host name did not resolve).
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int lastError, std::string message)
        : EIdException(std::move(message)), lastError_(lastError) {}
    int LastError() const { return lastError_; }

private:
    int lastError_;
};

class EIdConnectTimeout : public EIdException {
public:
    EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

class EIdReadTimeout : public EIdException {
public:
    EIdReadTimeout() : EIdException("Read timed out.") {}
};

class EIdConnClosedGracefully : public EIdException {
public:
    EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

class EIdAlreadyConnected : public EIdException {
public:
    EIdAlreadyConnected() : EIdException("Already connected.") {}
};

// The server answered with a status outside 200..299; the message is its
// status line, ErrorCode() the status.
class EIdHTTPProtocolException : public EIdException {
public:
    EIdHTTPProtocolException(int errorCode, std::string message)
        : EIdException(std::move(message)), errorCode_(errorCode) {}
    int ErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Dotted IPv4 address (a host name also resolves).
    virtual void SetHost(const std::string& host) = 0;
    // Limit for one request, from sending it to the end of the answer; 0 or
    // less waits without limit.
    virtual void SetReadTimeout(int milliseconds) = 0;
    // Opens the TCP connection; 0 or less leaves the limit to the system.
    virtual void Connect(int timeoutMilliseconds) = 0;
    virtual void Disconnect() = 0;
    virtual bool Connected() = 0;
    // GET of a path ("/get?model") on the host; connects first when needed
    // and keeps the connection open afterwards. Returns the body. A
    // connection carries one request: a further Get reconnects.
    virtual std::string Get(const std::string& url) = 0;
    // The server port, 80 unless set.
    virtual void SetPort(std::uint16_t port) = 0;
};

struct HttpClientRealState;

// HttpClient over a TCP socket of its own and libcurl for the request.
class HttpClientReal : public HttpClient {
public:
    static constexpr int kDefaultReadTimeoutMs = 5000;
    static constexpr std::size_t kMaxBodySize = 16u << 20;

    HttpClientReal();
    ~HttpClientReal() override;
    HttpClientReal(const HttpClientReal&) = delete;
    HttpClientReal& operator=(const HttpClientReal&) = delete;

    void SetHost(const std::string& host) override;
    void SetReadTimeout(int milliseconds) override;
    void Connect(int timeoutMilliseconds) override;
    void Disconnect() override;
    bool Connected() override;
    std::string Get(const std::string& url) override;
    void SetPort(std::uint16_t port) override;

private:
    std::unique_ptr<HttpClientRealState> state_;
};

std::unique_ptr<HttpClient> CreateHttpClient();

// One request as the upgrade flow makes it: Connect(connectTimeout), Get(url)
// with the body discarded, Disconnect. When any step throws, an open
// connection is closed (a failure of that is swallowed) before the first
// exception passes on.
void HttpGetOnce(HttpClient& client, const std::string& url, int connectTimeoutMilliseconds);
