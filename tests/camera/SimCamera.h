// A virtual camera on loopback with the camera client aimed at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/KS7000Client.h"
#include "foundation/StreamMemory.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"

namespace camtest {

using namespace std::chrono_literals;

inline kestrel::sim::CameraConfig Loopback(std::uint16_t model, std::uint16_t version = 62100) {
    return vcam::CameraBuilder::Loopback().NoWeb().Model(model).Version(version).Retransmit(200ms);
}

// Time-out of one receive: short, but loopback answers in far less.
inline constexpr std::uint32_t kTimeout = 1000;

struct SimCamera {
    explicit SimCamera(const kestrel::sim::CameraConfig& config, std::uint32_t timeout = kTimeout)
        : server(config) {
        InstallStreamMemory();
        client.SetIP("127.0.0.1");
        client.SetPort(server[0].tftpPort());
        client.SetTimeout(timeout);
        client.SetTransferTimeout(timeout);
    }

    kestrel::sim::VirtualCamera& camera() { return server[0]; }
    std::uint16_t reg(int page, int reg) const {
        return const_cast<kestrel::sim::CameraServer&>(server)[0].reg(page, reg);
    }

    // The names of the commands the camera served, in order.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& c : camera().commands()) {
            names.push_back(c.name);
        }
        return names;
    }

    kestrel::sim::CameraServer server;
    KS7000Client client{1};
};

inline std::string GetText(unsigned page, unsigned reg) {
    return "getreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) + ";";
}

inline std::string SetText(unsigned page, unsigned reg, unsigned value) {
    return "setreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) +
           ";val=" + std::to_string(value) + ";";
}

}  // namespace camtest
