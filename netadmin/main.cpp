// kestrel-netadmin: the one program of Kestrel that carries CAP_NET_ADMIN.
// It does three things and checks each request before acting: add a labelled
// temporary /24 address to an interface, remove such an address, delete the
// dynamic neighbour entries of one IPv4 address. It talks rtnetlink itself
// (no library that reads the environment), runs no other program, and drops
// every capability before it exits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "discovery/AddressLabel.h"

namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

const char* const kUsageText =
    "usage: kestrel-netadmin add INTERFACE ADDRESS/24\n"
    "       kestrel-netadmin remove INTERFACE ADDRESS/24\n"
    "       kestrel-netadmin delete-neighbours ADDRESS [INTERFACE]\n"
    "\n"
    "Changes the network for Kestrel, which calls it when it lacks CAP_NET_ADMIN.\n"
    "\n"
    "  add                 give INTERFACE the temporary address ADDRESS/24, labelled\n"
    "                      INTERFACE:kestrel; ADDRESS must be a temporary candidate\n"
    "                      (1.1.1.4 to 223.255.255.254 outside 127.0.0.0/8, not ending\n"
    "                      in .0, .1, .2 or .255)\n"
    "                      in a /24 that no address of the workstation shares\n"
    "  remove              remove ADDRESS/24 from INTERFACE if it carries that label\n"
    "  delete-neighbours   delete the dynamic neighbour (ARP) entries of ADDRESS, on\n"
    "                      INTERFACE only when it is given\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed (the reason on standard error), 2 bad\n"
    "arguments.\n";

// Drops every capability of the process; called on every way out.
void DropCapabilities() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, data);
}

[[noreturn]] void Finish(int status) {
    DropCapabilities();
    std::fflush(stdout);
    std::_Exit(status);
}

[[noreturn]] void Refuse(const std::string& text) {
    std::fprintf(stderr, "kestrel-netadmin: %s\n", text.c_str());
    Finish(kRefused);
}

[[noreturn]] void Usage(const std::string& text) {
    std::fprintf(stderr, "kestrel-netadmin: %s\n%s", text.c_str(), kUsageText);
    Finish(kUsage);
}

std::string Dotted(uint32_t host) {
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
           std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

// Strict dotted quad (inet_pton takes no shorthand forms); host order.
bool ParseAddress(const std::string& text, uint32_t& host) {
    in_addr parsed{};
    if (text.size() > 15 || inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return false;
    }
    host = ntohl(parsed.s_addr);
    return true;
}

bool ParseTemporary(const std::string& text, uint32_t& host) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || text.substr(slash + 1) != std::to_string(kTemporaryPrefix)) {
        return false;
    }
    return ParseAddress(text.substr(0, slash), host);
}

struct Interface {
    std::string name;
    int index = 0;
};

Interface ExistingInterface(const std::string& name) {
    bool printable = !name.empty() && name.size() < IFNAMSIZ;
    for (char c : name) {
        printable = printable && c > ' ' && c < 127 && c != '/' && c != ':';
    }
    if (!printable) {
        Refuse("refused: \"" + name + "\" is not an interface name");
    }
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) {
        Refuse("refused: no interface \"" + name + "\"");
    }
    return {name, static_cast<int>(index)};
}

bool IsLoopback(const Interface& link) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, link.name.c_str(), link.name.size());
    const bool loopback =
        ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK);
    close(fd);
    return loopback;
}

// One rtnetlink socket: requests with an acknowledgement, and dumps.
// The netlink macros cast the C way and mix signs when they step; the same
// steps with the casts and the signs spelled out.
void* MessageData(nlmsghdr* message) {
    return reinterpret_cast<char*>(message) + NLMSG_HDRLEN;
}

const void* MessageData(const nlmsghdr* message) {
    return reinterpret_cast<const char*>(message) + NLMSG_HDRLEN;
}

nlmsghdr* NextMessage(nlmsghdr* message, int& left) {
    const auto step = static_cast<int>(NLMSG_ALIGN(message->nlmsg_len));
    left -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

const rtattr* NextAttribute(const rtattr* attribute, int& left) {
    const auto step = static_cast<int>(RTA_ALIGN(attribute->rta_len));
    left -= step;
    return reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(attribute) + step);
}

class Rtnetlink {
public:
    Rtnetlink() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) {
            Refuse(std::string("cannot open rtnetlink: ") + std::strerror(errno));
        }
        timeval limit{5, 0};  // the kernel answers at once; never hang on it
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            Refuse(std::string("cannot bind rtnetlink: ") + std::strerror(errno));
        }
    }
    ~Rtnetlink() { close(fd_); }
    Rtnetlink(const Rtnetlink&) = delete;
    Rtnetlink& operator=(const Rtnetlink&) = delete;

    // Sends a request and returns the kernel's answer: 0 or an errno value.
    int Request(std::vector<char>& message) {
        auto* header = Header(message);
        header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
        header->nlmsg_seq = ++seq_;
        if (!Send(message)) {
            return errno;
        }
        int answer = EIO;
        Receive([&](const nlmsghdr* reply) {
            if (reply->nlmsg_type == NLMSG_ERROR &&
                reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                nlmsgerr error;
                std::memcpy(&error, MessageData(reply), sizeof error);
                answer = -error.error;
                return false;
            }
            return true;
        });
        return answer;
    }

    // Calls `each` for every object of a dump; false when it cannot be read.
    bool Dump(std::vector<char>& message, const std::function<void(const nlmsghdr*)>& each) {
        auto* header = Header(message);
        header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
        header->nlmsg_seq = ++seq_;
        if (!Send(message)) {
            return false;
        }
        bool complete = false;
        Receive([&](const nlmsghdr* reply) {
            if (reply->nlmsg_type == NLMSG_DONE) {
                complete = true;
                return false;
            }
            if (reply->nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            each(reply);
            return true;
        });
        return complete;
    }

private:
    static nlmsghdr* Header(std::vector<char>& message) {
        auto* header = reinterpret_cast<nlmsghdr*>(message.data());
        header->nlmsg_len = static_cast<uint32_t>(message.size());
        return header;
    }

    bool Send(const std::vector<char>& message) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel) == static_cast<ssize_t>(message.size());
    }

    // Reads replies to the last request until `each` says stop; bounded by
    // the socket's time-out and a count of datagrams.
    void Receive(const std::function<bool(const nlmsghdr*)>& each) {
        alignas(nlmsghdr) static char buffer[64 * 1024];
        for (int datagram = 0; datagram < 100000; ++datagram) {
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            int left = static_cast<int>(got);
            for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, left);
                 reply = NextMessage(reply, left)) {
                if (reply->nlmsg_seq != seq_) {
                    continue;
                }
                if (!each(reply)) {
                    return;
                }
            }
        }
    }

    int fd_ = -1;
    uint32_t seq_ = 0;
};

// A netlink message under construction: header, fixed part, attributes.
template <typename Fixed>
std::vector<char> Message(uint16_t type, uint16_t flags, const Fixed& fixed) {
    std::vector<char> message(NLMSG_LENGTH(sizeof(Fixed)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    std::memcpy(MessageData(header), &fixed, sizeof fixed);
    message.resize(NLMSG_ALIGN(message.size()));
    return message;
}

void Attribute(std::vector<char>& message, uint16_t type, const void* data, size_t length) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    const size_t at = message.size();
    message.resize(at + RTA_SPACE(length));
    std::memcpy(message.data() + at, &attribute, sizeof attribute);
    std::memcpy(message.data() + at + RTA_LENGTH(0), data, length);
}

// Walks the attributes after the fixed part of a reply.
template <typename Fixed>
void Attributes(const nlmsghdr* reply, const std::function<void(const rtattr*)>& each) {
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(Fixed))) {
        return;
    }
    int left = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(Fixed)));
    const auto* attribute = reinterpret_cast<const rtattr*>(
        static_cast<const char*>(MessageData(reply)) + NLMSG_ALIGN(sizeof(Fixed)));
    for (; RTA_OK(attribute, left); attribute = NextAttribute(attribute, left)) {
        each(attribute);
    }
}

struct Ipv4Address {
    int index = 0;
    unsigned prefix = 0;
    uint32_t local = 0;  // host order
    std::string label;
};

std::vector<Ipv4Address> ListAddresses(Rtnetlink& rt) {
    ifaddrmsg request{};
    request.ifa_family = AF_INET;
    auto message = Message(RTM_GETADDR, 0, request);
    std::vector<Ipv4Address> found;
    const bool read = rt.Dump(message, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWADDR ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            return;
        }
        ifaddrmsg fixed;
        std::memcpy(&fixed, MessageData(reply), sizeof fixed);
        if (fixed.ifa_family != AF_INET) {
            return;
        }
        Ipv4Address entry;
        entry.index = static_cast<int>(fixed.ifa_index);
        entry.prefix = fixed.ifa_prefixlen;
        bool haveLocal = false;
        Attributes<ifaddrmsg>(reply, [&](const rtattr* attribute) {
            const size_t length = RTA_PAYLOAD(attribute);
            if ((attribute->rta_type == IFA_LOCAL ||
                 (attribute->rta_type == IFA_ADDRESS && !haveLocal)) &&
                length == 4) {
                uint32_t value;
                std::memcpy(&value, RTA_DATA(attribute), 4);
                entry.local = ntohl(value);
                haveLocal = haveLocal || attribute->rta_type == IFA_LOCAL;
            } else if (attribute->rta_type == IFA_LABEL && length > 0) {
                entry.label.assign(static_cast<const char*>(RTA_DATA(attribute)),
                                   strnlen(static_cast<const char*>(RTA_DATA(attribute)), length));
            }
        });
        found.push_back(entry);
    });
    if (!read) {
        Refuse("cannot read the addresses of the workstation");
    }
    return found;
}

uint32_t MaskOf(unsigned prefix) {
    return prefix == 0 ? 0 : ~uint32_t{0} << (32 - (prefix > 32 ? 32 : prefix));
}

std::vector<char> AddressMessage(uint16_t type, uint16_t flags, const Interface& link,
                                 uint32_t host) {
    ifaddrmsg fixed{};
    fixed.ifa_family = AF_INET;
    fixed.ifa_prefixlen = kTemporaryPrefix;
    fixed.ifa_scope = RT_SCOPE_UNIVERSE;
    fixed.ifa_index = static_cast<uint32_t>(link.index);
    auto message = Message(type, flags, fixed);
    const uint32_t local = htonl(host);
    Attribute(message, IFA_LOCAL, &local, 4);
    Attribute(message, IFA_ADDRESS, &local, 4);
    return message;
}

// What add and remove both check first, in this order: a well-formed
// address, an existing interface, an address of the temporary ranges.
Interface CheckedRequest(const std::string& ifname, const std::string& text, uint32_t& host) {
    if (!ParseTemporary(text, host)) {
        Refuse("refused: \"" + text + "\" is not an IPv4 address with /24");
    }
    const Interface link = ExistingInterface(ifname);
    if (!IsTemporaryCandidate(host)) {
        Refuse("refused: " + Dotted(host) + " is outside the temporary address ranges");
    }
    return link;
}

int Add(const std::string& ifname, const std::string& text) {
    uint32_t host = 0;
    const Interface link = CheckedRequest(ifname, text, host);
    if (IsLoopback(link)) {
        Refuse("refused: " + link.name + " is a loopback interface");
    }
    const std::string label = KestrelAddressLabel(link.name);
    if (!IsKestrelAddressLabel(link.name, label)) {
        Refuse("refused: the name of " + link.name + " leaves no room for the label");
    }
    Rtnetlink rt;
    // The new network must be one that no address of the workstation shares.
    for (const Ipv4Address& existing : ListAddresses(rt)) {
        const uint32_t mask = MaskOf(std::min(existing.prefix, kTemporaryPrefix));
        if ((existing.local & mask) == (host & mask)) {
            Refuse("refused: " + Dotted(host) + "/24 overlaps " + Dotted(existing.local) + "/" +
                   std::to_string(existing.prefix) + " of the workstation");
        }
    }
    auto message = AddressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, link, host);
    const uint32_t broadcast = htonl(host | ~MaskOf(kTemporaryPrefix));
    Attribute(message, IFA_BROADCAST, &broadcast, 4);
    Attribute(message, IFA_LABEL, label.c_str(), label.size() + 1);
    if (int error = rt.Request(message)) {
        Refuse("cannot add " + Dotted(host) + "/24 to " + link.name + ": " + std::strerror(error));
    }
    return kOk;
}

int Remove(const std::string& ifname, const std::string& text) {
    uint32_t host = 0;
    const Interface link = CheckedRequest(ifname, text, host);
    Rtnetlink rt;
    const Ipv4Address* target = nullptr;
    const auto addresses = ListAddresses(rt);
    for (const Ipv4Address& existing : addresses) {
        if (existing.index == link.index && existing.local == host &&
            existing.prefix == kTemporaryPrefix) {
            target = &existing;
        }
    }
    if (!target) {
        Refuse("refused: " + link.name + " has no address " + Dotted(host) + "/24");
    }
    if (!IsKestrelAddressLabel(link.name, target->label)) {
        Refuse("refused: " + Dotted(host) + "/24 on " + link.name +
               " is not a temporary address of Kestrel (label \"" + target->label + "\")");
    }
    auto message = AddressMessage(RTM_DELADDR, 0, link, host);
    Attribute(message, IFA_LABEL, target->label.c_str(), target->label.size() + 1);
    if (int error = rt.Request(message)) {
        Refuse("cannot remove " + Dotted(host) + "/24 from " + link.name + ": " +
               std::strerror(error));
    }
    return kOk;
}

int DeleteNeighbours(const std::string& text, const std::string* ifname) {
    uint32_t host = 0;
    if (!ParseAddress(text, host)) {
        Refuse("refused: \"" + text + "\" is not an IPv4 address");
    }
    int only = 0;
    if (ifname) {
        only = ExistingInterface(*ifname).index;
    }
    Rtnetlink rt;
    struct Entry {
        int index;
        uint16_t state;
    };
    std::vector<Entry> entries;
    ndmsg request{};
    request.ndm_family = AF_INET;
    auto dump = Message(RTM_GETNEIGH, 0, request);
    const bool read = rt.Dump(dump, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWNEIGH || reply->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
            return;
        }
        ndmsg fixed;
        std::memcpy(&fixed, MessageData(reply), sizeof fixed);
        bool match = false;
        Attributes<ndmsg>(reply, [&](const rtattr* attribute) {
            uint32_t value;
            if (attribute->rta_type == NDA_DST && RTA_PAYLOAD(attribute) == 4) {
                std::memcpy(&value, RTA_DATA(attribute), 4);
                match = ntohl(value) == host;
            }
        });
        if (fixed.ndm_family == AF_INET && match && (only == 0 || fixed.ndm_ifindex == only)) {
            entries.push_back({fixed.ndm_ifindex, fixed.ndm_state});
        }
    });
    if (!read) {
        Refuse("cannot read the neighbour table");
    }
    int deleted = 0;
    int kept = 0;
    for (const Entry& entry : entries) {
        // Entries an administrator set by hand are not ours to delete.
        if (entry.state & (NUD_PERMANENT | NUD_NOARP)) {
            ++kept;
            continue;
        }
        ndmsg fixed{};
        fixed.ndm_family = AF_INET;
        fixed.ndm_ifindex = entry.index;
        auto message = Message(RTM_DELNEIGH, 0, fixed);
        const uint32_t dst = htonl(host);
        Attribute(message, NDA_DST, &dst, 4);
        if (rt.Request(message) == 0) {
            ++deleted;
        }
    }
    std::printf("%d\n", deleted);
    if (deleted == 0) {
        Refuse(kept ? "refused: the neighbour entries of " + Dotted(host) + " are permanent"
                    : "no neighbour entry of " + Dotted(host) + " was deleted");
    }
    return kOk;
}

// Standard descriptors a caller left closed would otherwise be taken by the
// netlink socket, and a message meant for stderr would go to the kernel.
void OpenStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            std::_Exit(kRefused);
        }
    }
}

int Run(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (args.empty()) {
        Usage("no operation given");
    }
    const std::string& operation = args[0];
    if ((operation == "add" || operation == "remove") && args.size() == 3) {
        return operation == "add" ? Add(args[1], args[2]) : Remove(args[1], args[2]);
    }
    if (operation == "delete-neighbours" && (args.size() == 2 || args.size() == 3)) {
        return DeleteNeighbours(args[1], args.size() == 3 ? &args[2] : nullptr);
    }
    Usage("bad arguments");
}

}  // namespace

int main(int argc, char** argv) {
    OpenStandardDescriptors();
    // Nothing here reads the environment; clear it so no library can either.
    clearenv();
    try {
        Finish(
            Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0))));
    } catch (const std::exception& e) {
        Refuse(std::string("failed: ") + e.what());
    }
}
