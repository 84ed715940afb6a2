// A site of virtual cameras on loopback addresses that share one TFTP port,
// as the window expects of the cameras it talks to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "sim/VirtualCamera.h"

namespace apptest {

class LoopbackSite {
public:
    // The camera of a host on a port; port 0 lets the kernel pick one.
    using Config = std::function<kestrel::sim::CameraConfig(int host, std::uint16_t port)>;

    // The first host's camera binds a port of the kernel's choosing and the
    // others join it. Where that port is taken on one of the other addresses
    // the port is drawn again, a few times; null when every draw was taken.
    static std::unique_ptr<LoopbackSite> Open(std::vector<int> hosts, const Config& config) {
        std::unique_ptr<LoopbackSite> site(new LoopbackSite(std::move(hosts)));
        for (int tries = 0; tries < 5; ++tries) {
            site->first_ =
                std::make_unique<kestrel::sim::CameraServer>(config(site->hosts_.front(), 0));
            const std::uint16_t port = site->Port();
            std::vector<kestrel::sim::CameraConfig> others;
            for (std::size_t i = 1; i < site->hosts_.size(); ++i) {
                others.push_back(config(site->hosts_[i], port));
            }
            try {
                site->rest_ = std::make_unique<kestrel::sim::CameraServer>(std::move(others));
                return site;
            } catch (const std::system_error&) {
                site->first_.reset();
            }
        }
        return nullptr;
    }

    // Hosts 1 to `count`; `change` adjusts each host's camera.
    using Change = std::function<void(int host, kestrel::sim::CameraConfig&)>;
    static std::unique_ptr<LoopbackSite> Open(int count, const Config& config,
                                              const Change& change = {}) {
        std::vector<int> hosts(static_cast<std::size_t>(count));
        std::iota(hosts.begin(), hosts.end(), 1);
        return Open(std::move(hosts), [&](int host, std::uint16_t port) {
            kestrel::sim::CameraConfig c = config(host, port);
            if (change) {
                change(host, c);
            }
            return c;
        });
    }

    std::uint16_t Port() { return (*first_)[0].tftpPort(); }

    kestrel::sim::VirtualCamera& Camera(int host) {
        const auto at = std::find(hosts_.begin(), hosts_.end(), host);
        if (at == hosts_.end()) {
            throw std::out_of_range("no camera on host " + std::to_string(host));
        }
        const auto i = static_cast<std::size_t>(at - hosts_.begin());
        return i == 0 ? (*first_)[0] : (*rest_)[i - 1];
    }

private:
    explicit LoopbackSite(std::vector<int> hosts) : hosts_(std::move(hosts)) {}

    std::vector<int> hosts_;
    // Destroyed in reverse: the others stop before the port's first holder.
    std::unique_ptr<kestrel::sim::CameraServer> first_;
    std::unique_ptr<kestrel::sim::CameraServer> rest_;
};

}  // namespace apptest
