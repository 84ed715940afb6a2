#pragma once
// Virtual cameras served from inside a lab namespace, hearing the search's
// broadcast there. For test programs that link kestrel::sim.

#include <memory>
#include <string>
#include <vector>

#include "sim/VirtualCamera.h"
#include "tests/support/NetLab.h"

namespace lab {

inline std::unique_ptr<kestrel::sim::CameraServer> ListeningCameras(
    const std::string& ns, const std::vector<kestrel::sim::CameraConfig>& configs) {
    std::unique_ptr<kestrel::sim::CameraServer> server;
    RunIn(ns, [&] {
        kestrel::sim::ServerOptions options;
        options.broadcastListener = true;
        server = std::make_unique<kestrel::sim::CameraServer>(configs, options);
    });
    return server;
}

}  // namespace lab
