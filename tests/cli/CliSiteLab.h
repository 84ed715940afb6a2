#pragma once

// A site for kestrel-cli: the tool runs in a workstation namespace, the
// virtual cameras in a namespace of their own joined to it by a veth pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CliTestSupport.h"
#include "sim/VirtualCamera.h"
#include "tests/support/LabCameras.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"

namespace clitest {

class SiteLab : public ::testing::Test {
protected:
    // `workstation` is the tool's address with its prefix; `scratch` names
    // the test's scratch folder.
    SiteLab(std::string workstation, std::string scratch)
        : workstation_(std::move(workstation)), scratch_(std::move(scratch)) {}

    void SetUp() override {
        if (!lab::NetLab::Available()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        cams_ = lab_->Namespace("cams");
        lab_->Veth(ws_, "ws0", cams_, "cam0");
        lab_->Ip(ws_, "addr add " + workstation_ + " dev ws0");
        dir_ = ScratchDir(scratch_);
    }

    void TearDown() override {
        server_.reset();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // Starts the cameras in place of any before; each address is added to
    // the camera side once.
    void Start(const std::vector<kestrel::sim::CameraConfig>& configs) {
        server_.reset();
        for (const kestrel::sim::CameraConfig& c : configs) {
            if (addresses_.insert(c.ip).second) {
                lab_->Ip(cams_, "addr add " + c.ip + "/24 dev cam0");
            }
        }
        server_ = lab::ListeningCameras(cams_, configs);
    }

    // "ip netns exec" becomes the tool: signals to the child reach it.
    proc::Outcome RunCli(const std::vector<std::string>& args, const proc::Options& options = {}) {
        std::vector<std::string> argv{lab::NetLab::IpProgram(), "netns", "exec", ws_, KESTREL_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return proc::Run(argv, options);
    }

    std::unique_ptr<lab::NetLab> lab_;
    std::string ws_;
    std::string cams_;
    std::filesystem::path dir_;
    std::unique_ptr<kestrel::sim::CameraServer> server_;

private:
    std::string workstation_;
    std::string scratch_;
    std::set<std::string> addresses_;
};

}  // namespace clitest
