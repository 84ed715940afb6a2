#pragma once

#include <cstdint>
#include <string>

#include "camera/KS7000ClientBase.h"
#include "foundation/StreamMemory.h"

// A plain register of page 0 that no camera sequence reacts to.
constexpr std::uint8_t kBenchRegister = 10;

// The camera client as the program sets it up (pool of four, 1000 ms
// time-out), aimed at a camera on host:port, in the binary or text form.
class BenchClient : public KS7000ClientBase {
public:
    BenchClient(const std::string& host, std::uint16_t port, bool binary) : KS7000ClientBase(1, 4) {
        // The register commands' streams get their memory as in the program.
        InstallStreamMemory();
        SetTimeout(1000);
        SetPort(port);
        SetIP(GString(host.c_str()));
        binaryCommands = binary;
    }
};
