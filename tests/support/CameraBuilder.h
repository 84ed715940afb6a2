#pragma once
// Configurations of virtual cameras (sim/) for the tests: the defaults of
// CameraConfig, changed by named steps, so a test states only what its
// camera needs. For test programs that link kestrel::sim.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "sim/VirtualCamera.h"

namespace vcam {

using kestrel::sim::CameraConfig;

class CameraBuilder {
public:
    using Ms = std::chrono::milliseconds;

    // CameraConfig's defaults: 127.0.0.1, ports 69 and 80, model 7010.
    CameraBuilder() = default;
    // Further steps on a configuration a test already has.
    explicit CameraBuilder(const CameraConfig& base) : c_(base) {}

    // On `ip` with the ports the kernel picks (TFTP and web).
    static CameraBuilder Loopback(const std::string& ip = "127.0.0.1", std::uint16_t tftpPort = 0) {
        return CameraBuilder().At(ip).Ports(tftpPort, 0);
    }

    CameraBuilder& At(const std::string& ip) {
        c_.ip = ip;
        return *this;
    }
    CameraBuilder& Ports(std::uint16_t tftp, std::uint16_t http) {
        c_.tftpPort = tftp;
        c_.httpPort = http;
        return *this;
    }
    CameraBuilder& TftpPort(std::uint16_t port) {
        c_.tftpPort = port;
        return *this;
    }
    // No web server: connections to it are refused.
    CameraBuilder& NoWeb() {
        c_.http = false;
        return *this;
    }
    CameraBuilder& Web(std::uint16_t port = 0) {
        c_.http = true;
        c_.httpPort = port;
        return *this;
    }
    CameraBuilder& Mac(const kestrel::sim::Mac& mac) {
        c_.mac = mac;
        return *this;
    }
    // 02-00-00-0B-C2-<last>.
    CameraBuilder& MacEnding(std::uint8_t last) {
        c_.mac = {0x02, 0x00, 0x00, 0x0B, 0xC2, last};
        return *this;
    }
    CameraBuilder& Model(std::uint16_t model) {
        c_.model = model;
        return *this;
    }
    CameraBuilder& Version(std::uint16_t version) {
        c_.version = version;
        return *this;
    }
    // The version a firmware restart comes back with.
    CameraBuilder& VersionAfter(std::uint16_t version) {
        c_.firmwareVersionAfter = version;
        return *this;
    }
    CameraBuilder& Sensors(std::uint16_t a, std::uint16_t b) {
        c_.sensorA = a;
        c_.sensorB = b;
        return *this;
    }
    // The sensor words a successful hardware apply leaves.
    CameraBuilder& SensorsAfter(std::uint16_t a, std::uint16_t b) {
        c_.sensorAAfter = a;
        c_.sensorBAfter = b;
        return *this;
    }
    CameraBuilder& RestartSilence(Ms silence) {
        c_.restartSilence = silence;
        return *this;
    }
    CameraBuilder& ApplySilence(Ms silence) {
        c_.applySilence = silence;
        return *this;
    }
    // The camera's own TFTP repeat.
    CameraBuilder& Retransmit(Ms after) {
        c_.retransmit = after;
        return *this;
    }
    // Anything else.
    CameraBuilder& With(const std::function<void(CameraConfig&)>& change) {
        change(c_);
        return *this;
    }

    const CameraConfig& Build() const { return c_; }
    operator CameraConfig() const { return c_; }  // NOLINT: a builder stands for its result

private:
    CameraConfig c_;
};

}  // namespace vcam
