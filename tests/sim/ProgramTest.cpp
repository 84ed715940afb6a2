// kestrel-camsim as a program: a fleet from a config file, clean exit on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/sim/TftpProbe.h"
#include "tests/support/TempDir.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace simtest;

namespace {

pid_t Spawn(std::vector<std::string> args) {
    args.insert(args.begin(), CAMSIM);
    std::vector<char*> raw;
    for (auto& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, CAMSIM, &fa, nullptr, raw.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int Wait(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

TEST(Program, PlaysAFleetFromAConfigFileUntilTerminated) {
    TempDir dir{"camsim"};
    {
        std::ofstream cfg(dir.File("fleet.txt"));
        cfg << "# two cameras\n"
               "model=7020 version=61000 tftp-port=0 http-port=0\n"
               "\n"
               "model=7024 mac=02:00:00:00:00:09 blocksize=2904 tftp-port=0 http=0\n";
    }
    auto ports = dir.File("ports");
    pid_t pid = Spawn({"--config", dir.File("fleet.txt"), "--ports-file", ports});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 100 && !fs::exists(ports); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ports);
    std::vector<std::uint16_t> tftp;
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("tftp=");
        ASSERT_NE(at, std::string::npos) << line;
        tftp.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(at + 5))));
        if (tftp.size() == 2) {
            EXPECT_NE(line.find("02:00:00:00:00:09"), std::string::npos);
            EXPECT_NE(line.find("http=0"), std::string::npos);
        }
    }
    ASSERT_EQ(tftp.size(), 2u);
    EXPECT_EQ(Value(Read(tftp[0], "getreg?page=3;reg=123;")), 61000);
    EXPECT_EQ(Value(Read(tftp[1], "getreg?page=3;reg=122;")), 7024);
    EXPECT_EQ(Value(Read(tftp[1], "getreg?page=0;reg=6;")), 725);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
}

TEST(Program, RefusesBadArguments) {
    for (auto args : std::vector<std::vector<std::string>>{{"--camera", "model"},
                                                           {"--camera", "blocksize=1000"},
                                                           {"--camera", "colour=red"},
                                                           {"--camera", "drop=2"},
                                                           {"--camera", "in-dup=-1"},
                                                           {"--camera", "in-seed=1"},
                                                           {"--config", "/nonexistent/file"},
                                                           {"--bogus"}}) {
        pid_t pid = Spawn(args);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(Wait(pid), 2) << args.back();
    }
}
