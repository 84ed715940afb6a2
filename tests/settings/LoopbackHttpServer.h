#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/HttpClient.h"

// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for one test.
// It serves connections one after the other, answers every request on a
// connection with the configured reply, and notes when the client closes.
class LoopbackHttpServer {
public:
    enum class Mode {
        Answer,       // status line, Content-Length, body
        Silent,       // reads the request, never answers
        CloseAtOnce,  // reads the request, closes without answering
        EndlessBody,  // announces a body larger than any client keeps, streams it
    };
    struct Reply {
        Mode mode = Mode::Answer;
        int status = 200;
        std::string reason = "OK";
        std::string body;

        static Reply Ok(std::string body) { return {Mode::Answer, 200, "OK", std::move(body)}; }
        static Reply Status(int status, std::string reason) {
            return {Mode::Answer, status, std::move(reason), "no"};
        }
        static Reply Behaviour(Mode mode) { return {mode, 200, "OK", ""}; }
    };

    explicit LoopbackHttpServer(Reply reply);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t Port() const { return port_; }

    // Waits up to limit until the client has closed `count` connections.
    bool WaitForClientCloses(int count, std::chrono::milliseconds limit);
    int Accepted() const;
    int Requests() const;
    std::vector<std::string> RequestHeads() const;

private:
    void Run();
    void Serve(int fd);

    Reply reply_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int accepted_ = 0;
    int clientCloses_ = 0;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, so
// no other test can take it while this object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Forwards to a real client and counts what the caller asked of it.
class RecordingClient : public HttpClient {
public:
    explicit RecordingClient(HttpClient& inner) : inner_(inner) {}

    void SetHost(const std::string& host) override { inner_.SetHost(host); }
    void SetReadTimeout(int ms) override { inner_.SetReadTimeout(ms); }
    void Connect(int ms) override {
        ++connects;
        inner_.Connect(ms);
    }
    void Disconnect() override {
        ++disconnects;
        inner_.Disconnect();
    }
    bool Connected() override { return inner_.Connected(); }
    std::string Get(const std::string& url) override {
        ++gets;
        return inner_.Get(url);
    }
    void SetPort(std::uint16_t port) override { inner_.SetPort(port); }

    int connects = 0;
    int gets = 0;
    int disconnects = 0;

private:
    HttpClient& inner_;
};
