// kestrel-netadmin: the one program of Kestrel that carries CAP_NET_ADMIN,
// installed as a permitted capability only. It raises it into its effective
// set just around the netlink request that needs it, and drops it from every
// set before it writes a word, so a caller that stops reading holds no
// capable process. What it may change is decided by the policy the programs
// also follow when they hold the right themselves.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "discovery/NetAdminOperations.h"
#include "discovery/NetAdminPolicy.h"

namespace {

using netadmin::kDone;
using netadmin::kRefused;
using netadmin::kUsage;
using netadmin::Outcome;

const char* const kUsageText =
    "usage: kestrel-netadmin add INTERFACE ADDRESS/24\n"
    "       kestrel-netadmin remove INTERFACE ADDRESS/24\n"
    "       kestrel-netadmin delete-neighbours ADDRESS [INTERFACE]\n"
    "\n"
    "Changes the network for Kestrel, which calls it when it lacks CAP_NET_ADMIN.\n"
    "\n"
    "  add                 give INTERFACE the temporary address ADDRESS/24, labelled\n"
    "                      INTERFACE:kestrel; only the address Kestrel chooses now:\n"
    "                      the next free candidate upward from 1.1.1.4 (outside\n"
    "                      127.0.0.0/8, not ending in .0, .1, .2 or .255) in a network\n"
    "                      no address of the workstation shares, for an interface\n"
    "                      that shares its network with another and has no temporary\n"
    "                      address yet\n"
    "  remove              remove ADDRESS/24 from INTERFACE if it carries that label;\n"
    "                      other addresses of its network stay\n"
    "  delete-neighbours   delete the neighbour (ARP) entries of ADDRESS that the\n"
    "                      kernel learned itself, on INTERFACE only when it is given\n"
    "\n"
    "Adds and removes take one lock per network namespace in /run/kestrel, the\n"
    "folder the package makes for the group; without it they are refused.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed (the reason on standard error), 2 bad\n"
    "arguments.\n";

// Sets or clears CAP_NET_ADMIN in the effective set; the permitted set allows it.
void Effective(bool raise) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    auto& word = data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective;
    word = raise ? word | CAP_TO_MASK(CAP_NET_ADMIN) : word & ~CAP_TO_MASK(CAP_NET_ADMIN);
    syscall(SYS_capset, &header, data);
}

// Empties every capability set; false when some capability is left.
bool DropCapabilities() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, data);
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const auto& set : data) {
        if (set.effective || set.permitted || set.inheritable) {
            return false;
        }
    }
    return true;
}

Outcome Usage(const std::string& text) {
    return {kUsage, {}, text + "\n" + kUsageText};
}

// Standard descriptors a caller left closed would otherwise be taken by the
// netlink socket, and a message meant for stderr would go to the kernel.
void OpenStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            DropCapabilities();
            std::_Exit(kRefused);
        }
    }
}

Outcome Run(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        return {kDone, kUsageText, {}};
    }
    if (args.empty()) {
        return Usage("no operation given");
    }
    const std::string& operation = args[0];
    if ((operation == "add" || operation == "remove") && args.size() == 3) {
        const auto host = netpolicy::ParseTemporary(args[2]);
        if (!host) {
            return Usage("\"" + args[2] + "\" is not an IPv4 address with /24");
        }
        if (!netpolicy::IsInterfaceName(args[1])) {
            return Usage("\"" + args[1] + "\" is not an interface name");
        }
        constexpr auto kFolder = netadmin::LockFolder::Required;
        return operation == "add"
                   ? netadmin::AddTemporaryAddress(args[1], *host, Effective, kFolder)
                   : netadmin::RemoveTemporaryAddress(args[1], *host, Effective, kFolder);
    }
    if (operation == "delete-neighbours" && (args.size() == 2 || args.size() == 3)) {
        const auto host = netpolicy::ParseAddress(args[1]);
        if (!host) {
            return Usage("\"" + args[1] + "\" is not an IPv4 address");
        }
        if (args.size() == 3 && !netpolicy::IsInterfaceName(args[2])) {
            return Usage("\"" + args[2] + "\" is not an interface name");
        }
        return netadmin::DeleteNeighbours(*host, args.size() == 3 ? args[2] : std::string(),
                                          Effective);
    }
    return Usage("bad arguments");
}

}  // namespace

int main(int argc, char** argv) {
    OpenStandardDescriptors();
    // Nothing here reads the environment; clear it so no library can either.
    clearenv();
    Outcome outcome;
    try {
        outcome = Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const std::exception& e) {
        outcome = {kRefused, {}, std::string("failed: ") + e.what()};
    }
    // Nothing is written while any right is held: a reader that blocks
    // the output then holds a process without rights.
    if (!DropCapabilities()) {
        std::_Exit(kRefused);
    }
    std::fputs(outcome.out.c_str(), stdout);
    if (!outcome.err.empty()) {
        std::fprintf(stderr, "kestrel-netadmin: %s\n", outcome.err.c_str());
    }
    std::fflush(stdout);
    std::_Exit(outcome.status);
}
