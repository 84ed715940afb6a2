#pragma once
// A stand-in camera for replies no well-behaved camera sends: listens on UDP
// port 69 of every address of its namespace and answers each datagram with
// the scripted datagrams, in order, to the sender.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lab {

using Bytes = std::vector<std::uint8_t>;

class ScriptedResponder {
public:
    explicit ScriptedResponder(const std::string& ns);
    ~ScriptedResponder();
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    void SetScript(std::vector<Bytes> replies);
    // Waits (bounded) until `count` datagrams have arrived; returns them all.
    std::vector<Bytes> WaitForReceived(std::size_t count, std::chrono::milliseconds limit);

private:
    void Serve();

    int socket_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> script_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

}  // namespace lab
