// kestrel-netadmin as the package installs it (root:<group> 0750 with
// cap_net_admin), run by an unprivileged member of the group and by an
// outsider inside a namespace of the test; and kestrel-cli, unprivileged,
// reaching it from an installed tree. What changed is read back with `ip`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualCamera.h"
#include "tests/support/LabCameras.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Numeric ids that no account of the machine needs: the group stands for
// "kestrel", the users for a member and an outsider.
constexpr int kGroup = 64870;
// Used as both user id and primary group id in AsArgv, so a member belongs to kGroup only through
// its supplementary groups, never through its primary group.
constexpr int kMember = 64871;
constexpr int kOutsider = 64872;

// Each test works with two namespaces: ws_ is the workstation under test, and peer_ holds the far
// ends of its links. Programs under test go through As, Member or Helper, which drop to an
// unprivileged user. Setup and read-back go through lab_ and do not depend on the helper, so what
// a test compares is the kernel's state and not what the helper says of itself.
class NetAdminLab : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test needs its own check for
        // root or these tools, and none of them sees an empty lab_.
        if (!lab::NetLab::Available() || !proc::HaveTool("setcap") || !proc::HaveTool("setpriv")) {
            GTEST_SKIP() << "needs root, setcap and setpriv";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        peer_ = lab_->Namespace("peer");
        InstallTree();
    }

    // bin/kestrel-cli and libexec/kestrel/kestrel-netadmin, laid out and
    // owned as the package installs them.
    void InstallTree() {
        // The member and the outsider must reach it, whatever TMPDIR's own modes are.
        dir_.emplace("kestrel-netadmin-lab", TempDir::Reach::OtherUsers);
        tree_ = dir_->Path();
        fs::create_directories(tree_ / "bin");
        fs::create_directories(tree_ / "libexec" / "kestrel");
        fs::copy_file(KESTREL_CLI, tree_ / "bin" / "kestrel-cli");
        helper_ = tree_ / "libexec" / "kestrel" / "kestrel-netadmin";
        fs::copy_file(KESTREL_NETADMIN, helper_);
        // The order of the next three steps matters. Linux drops the file capabilities of a file
        // when its owner or group changes, so a chown after setcap would leave a helper without
        // cap_net_admin.
        ASSERT_EQ(chown(helper_.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(helper_.c_str(), 0750), 0);
        // With +p alone the capability is in the permitted set when the program starts but not in
        // the effective one. The helper has to raise it itself for the moment it needs it.
        ASSERT_EQ(proc::Status({"setcap", "cap_net_admin+p", helper_.string()}), 0);
        MakeLockFolder();
    }

    // The folder the package's tmpfiles.d entry makes, as it makes it, with
    // "kestrel" standing for the test's group. Each run below sees it as
    // /run/kestrel in a mount namespace of its own.
    void MakeLockFolder() {
        // Takes the first entry of type "d" that has at least five fields. Comments, short lines
        // and other types are read over.
        std::ifstream entries(KESTREL_TMPFILES);
        std::string line;
        std::string type, path, mode, user, group;
        while (std::getline(entries, line)) {
            std::istringstream fields(line);
            if (fields >> type >> path >> mode >> user >> group && type == "d") {
                break;
            }
            // A short line may have set type to "d" before a later field failed. Without clearing
            // it, a file with no usable entry would pass the first assertion below.
            type.clear();
        }
        ASSERT_EQ(type, "d");
        // Path and owners are compared as text, since no account "kestrel" need exist on this
        // machine. The folder itself then gets root and the numeric kGroup.
        ASSERT_EQ(path, "/run/kestrel");
        ASSERT_EQ(user, "root");
        ASSERT_EQ(group, "kestrel");
        lockFolder_ = tree_ / "run-kestrel";
        fs::create_directory(lockFolder_);
        ASSERT_EQ(chown(lockFolder_.c_str(), 0, kGroup), 0);
        // The mode is read as octal text: "0750" becomes 0750, which is 488 in decimal, and not
        // 750. The separate chmod makes it exact, because the mode of a newly created folder is
        // narrowed by the umask.
        ASSERT_EQ(chmod(lockFolder_.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))), 0);
    }

    // The lock file of the workstation namespace, in the test's folder.
    fs::path LockFile() const {
        // The lock is named after the inode of the network namespace, which is what stat gives for
        // its entry in /run/netns. An inode of 4026532500 would give "netns-4026532500.lock". The
        // path returned is the one outside the runs; inside them the same file is under
        // /run/kestrel.
        struct stat ns {};
        EXPECT_EQ(stat(("/run/netns/" + ws_).c_str(), &ns), 0);
        return lockFolder_ / ("netns-" + std::to_string(ns.st_ino) + ".lock");
    }

    // A link of the workstation with the given addresses ("a.b.c.d/len").
    void Link(const std::string& name, const std::vector<std::string>& addresses) {
        // The far ends are named p1, p2 and so on in the order of the calls. A test that needs to
        // address the other side relies on this: the first link made has p1 as its peer.
        lab_->Veth(ws_, name, peer_, "p" + std::to_string(++links_));
        for (const std::string& a : addresses) {
            lab_->Ip(ws_, "addr add " + a + " dev " + name);
        }
    }

    // Runs `args` in the workstation namespace as `uid`, with `groups` as its
    // supplementary groups and no capability of its own.
    // A private /run, with the test's lock folder as /run/kestrel unless
    // `withoutLockFolder_`; nothing of it reaches the machine's own mounts.
    std::vector<std::string> AsArgv(int uid, const std::string& groups,
                                    const std::vector<std::string>& args) {
        // The order of the layers matters. `ip netns exec` looks the namespace up below /run, so
        // it must come before the tmpfs covers /run. The mounts need root, so they come before
        // setpriv. The first "sh" after the script is its $0, the lock folder is $1, and after the
        // shift "$@" is the setpriv command. Each stage replaces itself by exec, which lets
        // RunBlocked follow a single pid into the helper.
        std::vector<std::string> argv = {
            "ip", "netns", "exec", ws_, "unshare", "--mount", "--propagation", "private", "/bin/sh",
            "-c",
            "d=$1; shift; mount -t tmpfs -o mode=0755 kestrel-run /run && if [ -n \"$d\" ]; then "
            "mkdir /run/kestrel && mount --bind \"$d\" /run/kestrel; fi && exec \"$@\"",
            "sh", withoutLockFolder_ ? std::string() : lockFolder_.string(), "setpriv",
            "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
            groups.empty() ? "--clear-groups" : "--groups=" + groups, "--inh-caps=-all", "--",
            // setpriv keeps its own rights up to the exec;
            // a shell without them makes the exec checks real
            "/bin/sh", "-c", "exec \"$@\"", "sh"};
        // The last "sh" of the list is the $0 of the inner shell, so the first element of args
        // becomes $1 and is the program that `exec "$@"` starts.
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // For runs whose final status and output are enough. RunBlocked takes the list from AsArgv
    // itself, because it has to look at the program while it is still alive.
    proc::Outcome As(int uid, const std::string& groups, std::vector<std::string> args) {
        proc::Options options;
        options.limit = std::chrono::seconds(60);
        return proc::Run(AsArgv(uid, groups, args), options);
    }

    proc::Outcome Member(std::vector<std::string> args) {
        return As(kMember, std::to_string(kGroup), std::move(args));
    }

    // With empty args the helper runs without any operation, which one of the refusal cases relies
    // on.
    proc::Outcome Helper(std::vector<std::string> args) {
        args.insert(args.begin(), helper_.string());
        return Member(std::move(args));
    }

    // With -o, ip prints one line per address and puts a backslash where it would otherwise break
    // the line. Some expectations below end in that backslash to pin the end of a label.
    std::string Addresses() { return lab_->IpOutput(ws_, "-o -4 addr show"); }

public:
    // AddAtOnce is a free function and cannot reach the protected members, hence these two
    // forwarders. It calls this one from several threads at once, so Helper, Member, As and AsArgv
    // may read the members of the fixture but must not change them.
    proc::Outcome HelperAs(std::vector<std::string> args) { return Helper(std::move(args)); }
    std::string AddressesNow() { return Addresses(); }

protected:
    std::string PromoteSecondaries(const std::string& link) {
        // Files below /proc/sys/net show the network namespace of the process that reads them, so
        // the value is read by a program started in the workstation. The result keeps the newline,
        // as in "0\n".
        return proc::Run({"ip", "netns", "exec", ws_, "cat",
                          "/proc/sys/net/ipv4/conf/" + link + "/promote_secondaries"})
            .out;
    }

    // Runs `argv` with standard output and error on a pipe that is already
    // full, waits until the program sits in a write to it, and reads its
    // capability sets from /proc then; afterwards drains the pipe and reaps it.
    struct BlockedRun {
        // Stays false if the helper was not seen in a write within the time allowed. Both sets are
        // then empty strings, which differ from the sixteen zeros of an empty capability set, so
        // such a run cannot pass for a good one.
        bool blocked = false;
        std::string permitted;
        std::string effective;
    };
    static BlockedRun RunBlocked(const std::vector<std::string>& argv) {
        BlockedRun run;
        int pipe[2];
        // With O_CLOEXEC the child keeps nothing but the copies made at descriptors 1 and 2. In
        // particular it does not inherit the read end.
        if (pipe2(pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return run;
        }
        // Non-blocking just for the filling, so that the first write without room fails instead of
        // hanging the test. Pages of 4096 bytes leave no gap: a pipe of 64 KiB takes 16 of them
        // and refuses the 17th. The loop would stop after 4 MiB at the latest.
        fcntl(pipe[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, 'x');
        for (int i = 0; i < 1024 && write(pipe[1], filler.data(), filler.size()) > 0; ++i) {
        }
        // The flag belongs to the open file description, which the child's copies share. Left set,
        // the helper's write would fail at once with EAGAIN and never block.
        fcntl(pipe[1], F_SETFL, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
        // The pointers refer to the strings of argv, which outlive the spawn call. posix_spawnp
        // wants non-const pointers, hence the cast.
        std::vector<char*> raw;
        for (const std::string& a : argv) {
            raw.push_back(const_cast<char*>(a.c_str()));
        }
        raw.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child now has the only write ends. If this one stayed open, the draining below would
        // not see the end of the output and would sit out its full 10 s.
        close(pipe[1]);
        if (spawned != 0) {
            close(pipe[0]);
            ADD_FAILURE() << "cannot start " << argv[0];
            return run;
        }
        const std::string proc = "/proc/" + std::to_string(pid);
        // `ip netns exec`, setpriv and sh each exec the next, so the pid ends
        // as the helper's; at most 10 s until it blocks.
        for (int i = 0; i < 1000 && !run.blocked; ++i) {
            // The first field is the number of the system call the process is blocked in. For a
            // running process the file holds a word instead, the extraction fails and number
            // becomes 0; if the file cannot be opened it stays -1. Neither equals SYS_write.
            std::ifstream syscall(proc + "/syscall");
            long number = -1;
            syscall >> number;
            std::error_code ignored;
            const bool helper =
                fs::read_symlink(proc + "/exe", ignored).filename() == "kestrel-netadmin";
            // Both conditions are needed: the programs before the helper share the full pipe, so
            // one of them could be blocked in a write too, and its capabilities would say nothing
            // about the helper.
            if (helper && number == SYS_write) {
                run.blocked = true;
                std::ifstream status(proc + "/status");
                std::string line;
                while (std::getline(status, line)) {
                    // The label takes seven characters and the value follows after a tab:
                    // "CapPrm:\t0000000000001000" gives "0000000000001000", which is the mask with
                    // only cap_net_admin, bit 12, set.
                    if (line.rfind("CapPrm:", 0) == 0) {
                        run.permitted = line.substr(line.find_first_not_of(" \t", 7));
                    } else if (line.rfind("CapEff:", 0) == 0) {
                        run.effective = line.substr(line.find_first_not_of(" \t", 7));
                    }
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Drained, the helper finishes; bounded by 10 s of silence.
        char buffer[65536];
        // The poll bounds the wait, which a plain read would not. Once the helper has ended, the
        // closed pipe counts as readable, read returns 0 and the loop stops.
        pollfd readable{pipe[0], POLLIN, 0};
        while (poll(&readable, 1, 10000) > 0 && read(pipe[0], buffer, sizeof buffer) > 0) {
        }
        close(pipe[0]);
        int status = 0;
        // A child that is still there is killed first, so the blocking waitpid cannot hang. The
        // exit status is not handed on: the tests judge by what was read while the helper was
        // blocked.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return run;
    }
    std::string Neighbours() { return lab_->IpOutput(ws_, "-4 neigh show"); }

    std::unique_ptr<lab::NetLab> lab_;
    std::string ws_;
    std::string peer_;
    int links_ = 0;
    // Filled by InstallTree and not by the constructor, so a skipped test creates no folder.
    std::optional<TempDir> dir_;
    fs::path tree_;
    fs::path helper_;
    fs::path lockFolder_;
    // Read by AsArgv at each call, so a test may set it after its links are made and it holds for
    // the runs that follow.
    bool withoutLockFolder_ = false;
};

// Holds the lock of a network namespace as another change of Kestrel would.
class HeldLock {
public:
    explicit HeldLock(const fs::path& file) {
        // The file may not exist yet if no helper has run, hence O_CREAT; flock needs no write
        // access. A flock belongs to the open file description, so without O_CLOEXEC a program
        // started meanwhile could inherit the descriptor and keep the lock beyond the destructor.
        fd_ = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd_, 0) << file;
        // The mode given to open is narrowed by the umask. This makes the file, which root creates
        // here, readable for the member's processes whatever the umask is.
        fchmod(fd_, 0644);
        // Bounded: a helper holds it for a moment only.
        for (int i = 0; i < 1000 && !held_; ++i) {
            // Tries without blocking, up to 1000 times with 10 ms between, so about 10 s in all.
            // If the lock is still not free the test fails instead of hanging.
            held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
            if (!held_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(held_);
    }
    ~HeldLock() {
        if (fd_ >= 0) {
            // Closing the only descriptor of this open file releases the lock, so the lock lasts
            // exactly as long as the object.
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time, and by then the number could belong to
    // another file.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_ = -1;
    bool held_ = false;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(NetAdminLab, MemberAddsAndRemovesLabelledTemporaryAddresses) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});

    auto added = Helper({"add", "lan0", "1.1.1.4/24"});
    EXPECT_EQ(added.status, 0) << added.err;
    added = Helper({"add", "lan1", "1.1.2.3/24"});
    EXPECT_EQ(added.status, 0) << added.err;
    std::string now = Addresses();
    EXPECT_TRUE(Has(now, "inet 1.1.1.4/24 brd 1.1.1.255 scope global lan0:kestrel")) << now;
    EXPECT_TRUE(Has(now, "inet 1.1.2.3/24 brd 1.1.2.255 scope global lan1:kestrel")) << now;

    for (auto [link, address] : {std::pair{"lan0", "1.1.1.4/24"}, {"lan1", "1.1.2.3/24"}}) {
        auto removed = Helper({"remove", link, address});
        EXPECT_EQ(removed.status, 0) << removed.err;
    }
    now = Addresses();
    // The label is the only place where "kestrel" could show up in this output, so its absence
    // means that no temporary address is left.
    EXPECT_FALSE(Has(now, "kestrel")) << now;
    EXPECT_TRUE(Has(now, "192.168.1.10/24")) << now;
    EXPECT_TRUE(Has(now, "192.168.1.11/24")) << now;
}

TEST_F(NetAdminLab, MemberDeletesTheDynamicNeighbourEntriesOfOneAddress) {
    Link("lan0", {"192.168.5.1/24"});
    Link("lan1", {"192.168.6.1/24"});
    // The same address is entered on two links with different hardware addresses, so the checks
    // can tell by the hardware address which of the two entries was deleted.
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:01 dev lan0 nud stale");
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:02 dev lan1 nud reachable");
    lab_->Ip(ws_, "neigh add 192.168.5.10 lladdr 02:00:00:00:00:03 dev lan0 nud stale");

    auto one = Helper({"delete-neighbours", "192.168.5.9", "lan1"});
    EXPECT_EQ(one.status, 0) << one.err;
    // On success the helper prints how many entries it deleted, here the one on lan1.
    EXPECT_EQ(one.out, "1\n");
    std::string left = Neighbours();
    EXPECT_FALSE(Has(left, "02:00:00:00:00:02")) << left;
    EXPECT_TRUE(Has(left, "02:00:00:00:00:01")) << left;

    auto every = Helper({"delete-neighbours", "192.168.5.9"});
    EXPECT_EQ(every.status, 0) << every.err;
    left = Neighbours();
    EXPECT_FALSE(Has(left, "192.168.5.9 ")) << left;
    EXPECT_TRUE(Has(left, "192.168.5.10 ")) << left;
}

TEST_F(NetAdminLab, OutsiderOfTheGroupCannotRunTheHelper) {
    Link("lan0", {"192.168.1.10/24"});
    lab_->Ip(ws_, "neigh add 192.168.1.9 lladdr 02:00:00:00:00:01 dev lan0 nud stale");
    const std::string before = Addresses() + Neighbours();

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "lan0", "1.1.1.4/24"},
          std::vector<std::string>{"delete-neighbours", "192.168.1.9"}}) {
        std::vector<std::string> argv = {helper_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto outsider = As(kOutsider, "", argv);
        EXPECT_NE(outsider.status, 0);
        // The message comes from the shell at the end of AsArgv: the kernel refuses the exec
        // because mode 0750 gives others nothing, so no code of the helper runs.
        EXPECT_TRUE(Has(outsider.err, "Permission denied")) << outsider.err;
    }
    EXPECT_EQ(Addresses() + Neighbours(), before);
}

// One call of the helper and what it must answer. Status 2 stands for arguments it cannot parse, 1
// for a well-formed request it refuses. The message need only occur somewhere in the error output,
// so a row may give just a part of it.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

TEST_F(NetAdminLab, RefusedRequestsSayWhyAndChangeNothing) {
    Link("lan0", {"192.168.1.10/24"});
    lab_->Ip(ws_, "addr add 1.1.3.4/24 dev lan0");  // an address the helper did not add
    // A label on the right interface but with another suffix: it shows that the helper compares
    // the whole label and does not settle for there being one.
    lab_->Ip(ws_, "addr add 1.1.4.4/24 dev lan0 label lan0:other");
    lab_->Ip(ws_, "neigh add 192.168.1.9 lladdr 02:00:00:00:00:01 dev lan0 nud permanent");
    // One snapshot serves all rows. None of them may change anything, so they do not depend on
    // each other's order, and a single comparison at the end covers them all.
    const std::string before = Addresses() + Neighbours();

    const std::vector<Refusal> refusals = {
        {"below the ranges",
         {"add", "lan0", "1.1.1.3/24"},
         1,
         "refused: 1.1.1.3 is outside the temporary address ranges"},
        {"broadcast host",
         {"add", "lan0", "1.1.5.255/24"},
         1,
         "refused: 1.1.5.255 is outside the temporary address ranges"},
        {"loopback network",
         {"add", "lan0", "127.0.9.4/24"},
         1,
         "refused: 127.0.9.4 is outside the temporary address ranges"},
        {"multicast",
         {"add", "lan0", "224.0.0.5/24"},
         1,
         "refused: 224.0.0.5 is outside the temporary address ranges"},
        {"network in use",
         {"add", "lan0", "192.168.1.77/24"},
         1,
         "refused: 192.168.1.77/24 overlaps 192.168.1.10/24 of the workstation"},
        {"other prefix",
         {"add", "lan0", "1.1.1.4/16"},
         2,
         "\"1.1.1.4/16\" is not an IPv4 address with /24"},
        {"shorthand address",
         {"add", "lan0", "1.1.260/24"},
         2,
         "\"1.1.260/24\" is not an IPv4 address with /24"},
        {"no such interface",
         {"add", "nosuch0", "1.1.1.4/24"},
         1,
         "refused: no interface \"nosuch0\""},
        {"loopback interface",
         {"add", "lo", "1.1.1.4/24"},
         1,
         "refused: lo is a loopback interface"},
        {"unlabelled address",
         {"remove", "lan0", "1.1.3.4/24"},
         1,
         "refused: 1.1.3.4/24 on lan0 is not a temporary address of Kestrel (label \"lan0\")"},
        {"other label",
         {"remove", "lan0", "1.1.4.4/24"},
         1,
         "is not a temporary address of Kestrel (label \"lan0:other\")"},
        {"address not there",
         {"remove", "lan0", "1.1.1.4/24"},
         1,
         "refused: lan0 has no address 1.1.1.4/24"},
        {"remove outside the ranges",
         {"remove", "lan0", "1.1.1.2/24"},
         1,
         "refused: 1.1.1.2 is outside the temporary address ranges"},
        {"remove an address of the workstation",
         {"remove", "lan0", "192.168.1.10/24"},
         1,
         "refused: 192.168.1.10/24 on lan0 is not a temporary address of Kestrel"},
        {"remove on missing interface",
         {"remove", "nosuch0", "1.1.1.4/24"},
         1,
         "refused: no interface \"nosuch0\""},
        {"permanent neighbour",
         {"delete-neighbours", "192.168.1.9"},
         1,
         "refused: the neighbour entries of 192.168.1.9 are permanent"},
        {"bad neighbour address",
         {"delete-neighbours", "192.168.1.300"},
         2,
         "\"192.168.1.300\" is not an IPv4 address"},
        {"neighbour on missing interface",
         {"delete-neighbours", "192.168.1.9", "nosuch0"},
         1,
         "refused: no interface \"nosuch0\""},
        {"malformed interface name",
         {"add", "lan0/x", "1.1.1.4/24"},
         2,
         "\"lan0/x\" is not an interface name"},
        {"unknown operation", {"route", "add", "default"}, 2, "bad arguments"},
        {"missing argument", {"add", "lan0"}, 2, "bad arguments"},
        {"no operation", {}, 2, "no operation given"},
        {"extra argument", {"add", "lan0", "1.1.1.4/24", "now"}, 2, "bad arguments"},
        {"neighbours with extra arguments",
         {"delete-neighbours", "192.168.1.9", "lan0", "x"},
         2,
         "bad arguments"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto outcome = Helper(r.args);
        EXPECT_EQ(outcome.status, r.status);
        EXPECT_TRUE(Has(outcome.err, r.message)) << outcome.err;
    }
    EXPECT_EQ(Addresses() + Neighbours(), before);
}

// The rule the programs follow: on adapters sharing one network, the next
// free /24 candidate upward from 1.1.1.4 under the common mask, one per adapter.
TEST_F(NetAdminLab, AddAcceptsOnlyTheAddressTheRuleChooses) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    Link("lan2", {"192.168.1.12/24"});

    const std::vector<Refusal> steps = {
        {"any public network",
         {"add", "lan0", "8.8.8.8/24"},
         1,
         "refused: lan0 may get only 1.1.1.4/24, the next free temporary address"},
        {"a later candidate",
         {"add", "lan0", "1.1.2.3/24"},
         1,
         "refused: lan0 may get only 1.1.1.4/24"},
        {"the chosen address", {"add", "lan0", "1.1.1.4/24"}, 0, ""},
        {"a second one on the same interface",
         {"add", "lan0", "1.1.2.3/24"},
         1,
         "refused: lan0 already has the temporary address 1.1.1.4/24"},
        {"the network just taken",
         {"add", "lan1", "1.1.1.5/24"},
         1,
         "refused: 1.1.1.5/24 overlaps 1.1.1.4/24 of the workstation"},
        {"the next one", {"add", "lan1", "1.1.2.3/24"}, 0, ""},
        {"the one after", {"add", "lan2", "1.1.3.3/24"}, 0, ""},
    };
    for (const Refusal& r : steps) {
        SCOPED_TRACE(r.name);
        auto outcome = Helper(r.args);
        EXPECT_EQ(outcome.status, r.status) << outcome.err;
        EXPECT_TRUE(Has(outcome.err, r.message)) << outcome.err;
    }
    const std::string now = Addresses();
    EXPECT_FALSE(Has(now, "8.8.8.8")) << now;
    EXPECT_TRUE(Has(now, "1.1.1.4/24 brd 1.1.1.255 scope global lan0:kestrel")) << now;
    EXPECT_TRUE(Has(now, "1.1.2.3/24 brd 1.1.2.255 scope global lan1:kestrel")) << now;
    EXPECT_TRUE(Has(now, "1.1.3.3/24 brd 1.1.3.255 scope global lan2:kestrel")) << now;
}

TEST_F(NetAdminLab, RemoveTakesOnlyTheLabelledAddressNotItsNeighboursInTheNetwork) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    auto added = Helper({"add", "lan0", "1.1.1.4/24"});
    ASSERT_EQ(added.status, 0) << added.err;
    // An administrator's addresses in the same /24, after the temporary one.
    lab_->Ip(ws_, "addr add 1.1.1.50/24 dev lan0");
    lab_->Ip(ws_, "addr add 1.1.1.51/24 dev lan0 label lan0:admin");

    auto removed = Helper({"remove", "lan0", "1.1.1.4/24"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    const std::string now = Addresses();
    EXPECT_FALSE(Has(now, "1.1.1.4/24")) << now;
    EXPECT_TRUE(Has(now, "inet 1.1.1.50/24 scope global lan0\\")) << now;
    EXPECT_TRUE(Has(now, "inet 1.1.1.51/24 scope global secondary lan0:admin\\")) << now;
    // The interface's own setting is as it was.
    EXPECT_EQ(PromoteSecondaries("lan0"), "0\n");
}

// `links` members of the group ask at once, each for the first candidate on
// its own adapter lanN; the network may end up on one adapter at most. The
// adapter that got it, or -1.
int AddAtOnce(NetAdminLab& lab, int links) {
    std::vector<std::thread> adds;
    // Sized before the threads start, so the storage does not move, and each thread writes only
    // its own element. That needs no lock as long as nothing is read before the joins. A value of
    // -1 would mean that no status was stored.
    std::vector<int> status(static_cast<size_t>(links), -1);
    for (int i = 0; i < links; ++i) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run.
        adds.emplace_back([&, i] {
            status[static_cast<size_t>(i)] =
                lab.HelperAs({"add", "lan" + std::to_string(i), "1.1.1.4/24"}).status;
        });
    }
    for (std::thread& t : adds) {
        t.join();
    }
    int accepted = 0;
    int which = -1;
    for (int i = 0; i < links; ++i) {
        if (status[static_cast<size_t>(i)] == 0) {
            ++accepted;
            which = i;
        }
    }
    const std::string now = lab.AddressesNow();
    size_t count = 0;
    for (size_t at = now.find("inet 1.1.1."); at != std::string::npos;
         at = now.find("inet 1.1.1.", at + 1)) {
        ++count;
    }
    EXPECT_LE(accepted, 1) << now;
    EXPECT_EQ(count, static_cast<size_t>(accepted)) << now;
    return which;
}

TEST_F(NetAdminLab, ParallelAddsLeaveOneTemporaryAddressPerNetwork) {
    constexpr int kLinks = 6;
    for (int i = 0; i < kLinks; ++i) {
        Link("lan" + std::to_string(i), {"192.168.1." + std::to_string(10 + i) + "/24"});
    }
    // Each round ends by removing the address it gained, so the next one starts from the same
    // state. Repeating gives the race more chances to show, and the loop stops at the first
    // failure.
    for (int round = 0; round < 15 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int which = AddAtOnce(*this, kLinks);
        // Taken one at a time, the first add always gets it.
        ASSERT_GE(which, 0);
        auto removed = Helper({"remove", "lan" + std::to_string(which), "1.1.1.4/24"});
        EXPECT_EQ(removed.status, 0) << removed.err;
    }
}

// The lock lives in a folder only root and the group may enter: an outsider
// cannot take it, and the abstract socket name that once served as the lock
// holds nothing up any more.
TEST_F(NetAdminLab, OnlyMembersCanHoldTheLock) {
    if (!proc::HaveTool("flock")) {
        GTEST_SKIP() << "needs flock";
    }
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    // The path as the runs see it, below their own /run. LockFile() gives the same file as the
    // test process sees it.
    const std::string lock = "/run/kestrel/" + LockFile().filename().string();

    auto outsider = As(kOutsider, "", {"flock", "--nonblock", lock, "true"});
    EXPECT_NE(outsider.status, 0);
    EXPECT_TRUE(Has(outsider.err, "Permission denied")) << outsider.err;
    // No helper has run yet, so the file is absent unless the outsider managed to create it.
    EXPECT_FALSE(fs::exists(LockFile()));

    int squatter = -1;
    // Abstract socket names belong to a network namespace, so the socket must be made inside the
    // workstation's to be in the way there. An ASSERT in the lambda leaves only the lambda.
    lab::RunIn(ws_, [&] {
        squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const char kName[] = "kestrel-netadmin";
        // A zero byte at the start of sun_path makes the name abstract. sizeof kName is 17 with
        // its terminator: 16 characters are copied behind the zero byte, and the length given to
        // bind counts 1 + 16 bytes of sun_path.
        std::memcpy(name.sun_path + 1, kName, sizeof kName - 1);
        ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&name),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName)),
                  0);
    });
    auto added = Helper({"add", "lan0", "1.1.1.4/24"});
    EXPECT_EQ(added.status, 0) << added.err;
    auto removed = Helper({"remove", "lan0", "1.1.1.4/24"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // Closed only after both changes, so the name was taken during the whole add and removal.
    close(squatter);

    auto member = Member({"flock", "--nonblock", lock, "true"});
    EXPECT_EQ(member.status, 0) << member.err;
}

// While another change holds the lock, an add or a removal is refused and
// changes nothing.
TEST_F(NetAdminLab, ChangesWaitForTheLockAndAreRefusedWithoutIt) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    auto added = Helper({"add", "lan1", "1.1.1.4/24"});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string before = Addresses();
    {
        // Taken through the test's own path. The helper sees the same file through the bind mount,
        // so the two locks do collide. The end of the block releases it, and the removal after it
        // must succeed.
        const HeldLock held(LockFile());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"add", "lan0", "1.1.2.3/24"},
              std::vector<std::string>{"remove", "lan1", "1.1.1.4/24"}}) {
            SCOPED_TRACE(args[0]);
            auto refused = Helper(args);
            EXPECT_EQ(refused.status, 1);
            EXPECT_TRUE(
                Has(refused.err, "refused: another change of the temporary addresses is under way"))
                << refused.err;
        }
        EXPECT_EQ(Addresses(), before);
    }
    auto removed = Helper({"remove", "lan1", "1.1.1.4/24"});
    EXPECT_EQ(removed.status, 0) << removed.err;
}

TEST_F(NetAdminLab, HelperRefusesWithoutItsLockFolderAndNamesIt) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    // From here on the runs get an empty /run, without the folder. The request itself would be
    // granted otherwise, so the refusal is about the folder alone.
    withoutLockFolder_ = true;
    const std::string before = Addresses();
    auto refused = Helper({"add", "lan0", "1.1.1.4/24"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "refused: the folder /run/kestrel is missing")) << refused.err;
    EXPECT_EQ(Addresses(), before);
}

TEST_F(NetAdminLab, DeleteNeighboursKeepsWhatTheKernelDidNotLearnItself) {
    Link("lan0", {"192.168.5.1/24"});
    Link("lan1", {"192.168.6.1/24"});
    Link("lan2", {"192.168.7.1/24"});
    Link("lan3", {"192.168.8.1/24"});
    // Four entries for one address, one per link, of which only this one is an ordinary dynamic
    // entry. The others are marked extern_learn, managed, or with a protocol of their own, and
    // must survive although the request names no link.
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:01 dev lan0 nud stale");
    lab_->Ip(ws_,
             "neigh add 192.168.5.9 lladdr 02:00:00:00:00:02 dev lan1 nud reachable extern_learn");
    lab_->Ip(ws_, "neigh add 192.168.5.9 dev lan2 managed");
    lab_->Ip(ws_, "neigh add 192.168.5.9 lladdr 02:00:00:00:00:04 dev lan3 nud stale protocol 4");

    auto outcome = Helper({"delete-neighbours", "192.168.5.9"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "1\n");
    // "nud all" is needed here, because ip by default leaves out entries in some states, and a
    // surviving entry could then look deleted.
    const std::string left = lab_->IpOutput(ws_, "-4 neigh show nud all");
    EXPECT_FALSE(Has(left, "192.168.5.9 dev lan0 ")) << left;
    EXPECT_TRUE(Has(left, "192.168.5.9 dev lan1 ")) << left;
    EXPECT_TRUE(Has(left, "192.168.5.9 dev lan2 ")) << left;
    EXPECT_TRUE(Has(left, "192.168.5.9 dev lan3 ")) << left;

    // Protected entries are passed over in silence while there is something to delete, as in the
    // first call. If nothing but protected entries match, as on lan1 now, the request is refused
    // with status 1.
    auto again = Helper({"delete-neighbours", "192.168.5.9", "lan1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Has(again.err,
                    "refused: the neighbour entries of 192.168.5.9 are permanent or were "
                    "not learned by the kernel"))
        << again.err;
}

// A caller that stops reading the helper's standard error holds it in its
// first write: by then it must hold no capability at all.
TEST_F(NetAdminLab, HelperBlockedOnItsOutputHoldsNoCapability) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    lab_->Ip(ws_, "neigh add 192.168.1.9 lladdr 02:00:00:00:00:01 dev lan0 nud stale");
    // Three ways to a first write: a refusal by the rule, a parse error, and a deletion that
    // succeeds and prints its count. The last one writes to standard output after using its
    // capability, which is why RunBlocked puts both streams on the full pipe.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "lan0", "8.8.8.8/24"},
          std::vector<std::string>{"add", "lan0", "1.1.260/24"},
          std::vector<std::string>{"delete-neighbours", "192.168.1.9"}}) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 1]);
        std::vector<std::string> call = {helper_.string()};
        call.insert(call.end(), args.begin(), args.end());
        const BlockedRun run = RunBlocked(AsArgv(kMember, std::to_string(kGroup), call));
        EXPECT_TRUE(run.blocked);
        // Sixteen zeros are how the kernel prints an empty set. Permitted must be empty as well as
        // effective, since a process can raise again whatever is still permitted.
        EXPECT_EQ(run.permitted, "0000000000000000");
        EXPECT_EQ(run.effective, "0000000000000000");
    }
}

// What a program run as `uid` printed, and whether the temporary addresses
// of lan0 and lan1 appeared while it ran.
struct WatchedRun {
    proc::Outcome outcome;
    bool sawLan0 = false;
    bool sawLan1 = false;
};

WatchedRun Watch(const std::function<proc::Outcome()>& run,
                 const std::function<std::string()>& addresses) {
    WatchedRun watched;
    std::atomic<bool> done{false};
    // The watcher alone writes the two flags, and they are read only after the join, so just done
    // has to be atomic. A flag once set stays set, because the addresses are gone again by the
    // time the run ends. The bound of 6000 rounds of 5 ms amounts to at least 30 s.
    std::thread watcher([&] {
        // Bounded: the search takes about a second; the watch stops with it.
        for (int i = 0; i < 6000 && !done; ++i) {
            const std::string now = addresses();
            watched.sawLan0 =
                watched.sawLan0 || Has(now, "1.1.1.4/24 brd 1.1.1.255 scope global lan0:kestrel");
            watched.sawLan1 =
                watched.sawLan1 || Has(now, "1.1.2.3/24 brd 1.1.2.255 scope global lan1:kestrel");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    watched.outcome = run();
    // Must come before the join, or the watcher would go on to its own bound after the run has
    // ended.
    done = true;
    watcher.join();
    return watched;
}

TEST_F(NetAdminLab, CliFindGetsTemporaryAddressesThroughTheHelperOnlyForMembers) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    const std::string cli = (tree_ / "bin" / "kestrel-cli").string();

    auto find = [&](int uid, const std::string& groups) {
        return Watch(
            [&] {
                return As(uid, groups, {cli, "find", "--temporary-addresses", "--timeout", "200"});
            },
            [&] { return Addresses(); });
    };

    // No camera answers on these links, so find ends with status 1.
    WatchedRun member = find(kMember, std::to_string(kGroup));
    EXPECT_EQ(member.outcome.status, 1) << member.outcome.err;
    EXPECT_NE(member.outcome.err.find("no cameras found"), std::string::npos) << member.outcome.err;
    EXPECT_TRUE(member.sawLan0);
    EXPECT_TRUE(member.sawLan1);
    // Nothing here removes the addresses, so their absence shows that kestrel-cli took them back
    // itself before it ended.
    EXPECT_FALSE(Has(Addresses(), "kestrel")) << Addresses();

    // Being refused the helper must not stop the search: for the outsider find ends just as for
    // the member, only without the addresses ever appearing.
    WatchedRun outsider = find(kOutsider, "");
    EXPECT_EQ(outsider.outcome.status, 1) << outsider.outcome.err;
    EXPECT_NE(outsider.outcome.err.find("no cameras found"), std::string::npos)
        << outsider.outcome.err;
    EXPECT_FALSE(outsider.sawLan0);
    EXPECT_FALSE(outsider.sawLan1);
    EXPECT_FALSE(Has(Addresses(), "kestrel")) << Addresses();
}

// A change of another Kestrel holds the lock from the moment the addresses
// are up: kestrel-cli cannot remove them, says which are left and how to
// remove them, and does not exit 0, although its search found a camera.
TEST_F(NetAdminLab, CliThatCannotRemoveItsAddressesSaysWhichAndFails) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    // p1 is the far end of lan0, the first link made, so the camera can be reached from lan0's own
    // network without any temporary address.
    lab_->Ip(peer_, "addr add 192.168.1.50/24 dev p1");
    kestrel::sim::CameraConfig config;
    config.ip = "192.168.1.50";
    const auto camera = lab::ListeningCameras(peer_, {config});
    const std::string cli = (tree_ / "bin" / "kestrel-cli").string();

    std::atomic<bool> done{false};
    std::atomic<bool> heldWhileUp{false};
    // Set by the thread below and touched by the test only after the join. It is declared out here
    // so that the lock outlives the thread and the whole run of kestrel-cli.
    std::unique_ptr<HeldLock> held;
    std::thread other([&] {
        // Bounded by the run; the search takes seconds after the adds.
        for (int i = 0; i < 3000 && !done && !held; ++i) {
            const std::string now = Addresses();
            if (Has(now, "1.1.1.4/24") && Has(now, "1.1.2.3/24")) {
                held = std::make_unique<HeldLock>(LockFile());
                // Held with both still up: no removal can have begun.
                const std::string after = Addresses();
                // The second look closes a gap: between the first look and the lock a removal
                // could have started. A removal needs the lock, so if both addresses are there
                // while it is held, neither can go until it is released.
                heldWhileUp = Has(after, "1.1.1.4/24") && Has(after, "1.1.2.3/24");
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    auto find = Member({cli, "find", "--temporary-addresses", "--timeout", "2000"});
    done = true;
    other.join();
    // If the lock came too late, the addresses may have been removed in the normal way, and the
    // expectations below would test nothing.
    ASSERT_TRUE(heldWhileUp) << find.err;
    EXPECT_EQ(find.status, 1) << find.err;
    EXPECT_TRUE(Has(find.out, "192.168.1.50")) << find.out;
    for (auto [link, address] : {std::pair{"lan0", "1.1.1.4/24"}, {"lan1", "1.1.2.3/24"}}) {
        // The message names the helper by its full path in the installed tree, so the user can run
        // the printed command as it stands. The loop further down makes the same removals.
        const std::string said =
            std::string("kestrel-cli: the temporary address ") + address + " is still on " + link +
            "; remove it with \"" + helper_.string() + " remove " + link + " " + address +
            "\" or, as root, \"ip address del " + address + " dev " + link + "\"\n";
        EXPECT_TRUE(Has(find.err, said)) << find.err;
    }
    // The removals below need the lock, so it must be released first.
    held.reset();
    // What it said works.
    for (auto [link, address] : {std::pair{"lan0", "1.1.1.4/24"}, {"lan1", "1.1.2.3/24"}}) {
        auto removed = Helper({"remove", link, address});
        EXPECT_EQ(removed.status, 0) << removed.err;
    }
    EXPECT_FALSE(Has(Addresses(), "kestrel")) << Addresses();
}

// The helper's reason for a refusal reaches the user, once for a run of
// candidates that are all refused alike.
TEST_F(NetAdminLab, CliShowsTheHelpersReasonForARefusal) {
    Link("lan0", {"192.168.1.10/24"});
    // The name has 14 characters and ":kestrel" adds 8, which makes 22. Linux allows 15 for a
    // label, so names of up to 7 characters leave room.
    Link("kestrelveth014", {"192.168.1.11/24"});  // no room for a label
    const std::string cli = (tree_ / "bin" / "kestrel-cli").string();

    auto find = Member({cli, "find", "--temporary-addresses", "--timeout", "200"});
    EXPECT_EQ(find.status, 1) << find.err;
    const std::string reason =
        "kestrel-cli: kestrel-netadmin: refused: the name of kestrelveth014 leaves no room for "
        "the label\n";
    const size_t first = find.err.find(reason);
    EXPECT_NE(first, std::string::npos) << find.err;
    // A second search from just behind the first match: the reason must not be repeated for the
    // further candidates tried on this interface.
    EXPECT_EQ(find.err.find(reason, first + 1), std::string::npos) << find.err;
    // Looks for the colon too, because the interface's own name contains "kestrel".
    EXPECT_FALSE(Has(Addresses(), ":kestrel")) << Addresses();
}

#ifdef KESTREL_DEMO
// The window, played by kestrel-demo from the installed tree: its search adds
// the temporary addresses through the helper and closing removes them.
TEST_F(NetAdminLab, WindowGetsTemporaryAddressesThroughTheHelper) {
    Link("lan0", {"192.168.1.10/24"});
    Link("lan1", {"192.168.1.11/24"});
    const fs::path demo = tree_ / "bin" / "kestrel-demo";
    fs::copy_file(KESTREL_DEMO, demo);
    const fs::path home = tree_ / "home";
    fs::create_directories(home);
    // The program runs as the member and writes its picture here, so the folder, which root has
    // just made, must belong to it.
    ASSERT_EQ(chown(home.c_str(), kMember, kMember), 0);

    WatchedRun window = Watch(
        [&] {
            // `env -i` drops the test's environment, so no display or settings of the machine
            // reach the program. The variables given put its files in the folder made for it, and
            // the offscreen platform of Qt needs no display.
            return Member({"env", "-i", "QT_QPA_PLATFORM=offscreen", "HOME=" + home.string(),
                           "XDG_CONFIG_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                           demo.string(), home.string(), (home / "window.png").string()});
        },
        [&] { return Addresses(); });
    // Unlike `kestrel-cli find`, which ends with 1 when no camera answers, the demo ends with 0 in
    // the same situation.
    EXPECT_EQ(window.outcome.status, 0) << window.outcome.err;
    EXPECT_TRUE(Has(window.outcome.err, "no camera found")) << window.outcome.err;
    EXPECT_TRUE(window.sawLan0);
    EXPECT_TRUE(window.sawLan1);
    EXPECT_FALSE(Has(Addresses(), "kestrel")) << Addresses();
}
#endif

TEST_F(NetAdminLab, CliClearsTheNeighbourEntryOfATypedAddressThroughTheHelper) {
    Link("lan0", {"192.168.7.1/24"});
    lab_->Ip(ws_, "neigh add 192.168.7.50 lladdr 02:00:00:00:00:31 dev lan0 nud stale");
    lab_->Ip(ws_, "neigh add 192.168.7.51 lladdr 02:00:00:00:00:32 dev lan0 nud stale");
    const std::string cli = (tree_ / "bin" / "kestrel-cli").string();

    auto outcome =
        Member({cli, "state", "save", "192.168.7.50", "--dir", tree_.string(), "--timeout", "50"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;  // nobody answers there
    const std::string left = Neighbours();
    EXPECT_FALSE(Has(left, "02:00:00:00:00:31")) << left;
    EXPECT_TRUE(Has(left, "02:00:00:00:00:32")) << left;
}

}  // namespace
