// Virtual cameras on loopback, the fake clock and a recording observer for the
// flow tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "flows/FlowObserver.h"
#include "foundation/StreamMemory.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/FakeFlowClock.h"

namespace flowtest {

using namespace std::chrono_literals;

// Generous: loopback answers in far less, and failures come as error packets.
inline constexpr std::uint32_t kTimeout = 1000;

inline kestrel::sim::CameraConfig Loopback(const std::string& ip, std::uint16_t port,
                                           std::uint8_t macEnd, std::uint16_t model = 7010) {
    return vcam::CameraBuilder::Loopback(ip, port)
        .NoWeb()
        .Model(model)
        .MacEnding(macEnd)
        .Retransmit(200ms);
}

// How many identifications the camera saw begin: each starts with the text
// read of the model register.
inline int IdentifyStarts(const kestrel::sim::VirtualCamera& camera) {
    int n = 0;
    for (const auto& c : camera.commands()) {
        n += c.name == "getreg?page=3;reg=122;" ? 1 : 0;
    }
    return n;
}

struct RecordingObserver : FlowObserver {
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowStatus(const std::string& text, StatusColour) override { statuses.push_back(text); }
    void SetProgress(int percent) override { progress.push_back(percent); }

    std::vector<std::string> errors;
    std::vector<std::string> statuses;
    std::vector<int> progress;
};

}  // namespace flowtest
