/*
 * Talks to the kernel over one NETLINK_ROUTE socket to read links, addresses and neighbours and to
 * change a few of them. The helpers build a request as a byte vector: Message lays down the header
 * and fixed part, and Attribute, Open and Close append to it. Rtnetlink then stamps length and
 * sequence number in Send and hands the matching replies from Receive to Request (one answer) or
 * Dump (a list). Addresses are in host order at the interface and in network order inside
 * messages. A reply points into the shared buffer, so callbacks copy out what they keep.
 */
#include "discovery/Rtnetlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ip.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "discovery/AddressLabel.h"

namespace netadmin {

namespace {

// The netlink macros cast the C way and mix signs when they step; the same
// steps with the casts and the signs spelled out.
void* MessageData(nlmsghdr* message) {
    return reinterpret_cast<char*>(message) + NLMSG_HDRLEN;
}

const void* MessageData(const nlmsghdr* message) {
    return reinterpret_cast<const char*>(message) + NLMSG_HDRLEN;
}

// NLMSG_OK, without the macro's comparison of an unsigned length with `left`.
bool MessageFits(const nlmsghdr* message, int left) {
    // A length below the header's own size is refused because NextMessage steps by it: a zero
    // would keep the loop in Receive on the same message for ever. The casts matter when `left`
    // has gone negative.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
           message->nlmsg_len <= static_cast<unsigned>(left);
}

nlmsghdr* NextMessage(nlmsghdr* message, int& left) {
    // Messages start on 4-byte boundaries, so the step is the length rounded up. An unpadded last
    // message of 18 bytes steps 20 and leaves `left` at -2, which MessageFits then refuses.
    const auto step = static_cast<int>(NLMSG_ALIGN(message->nlmsg_len));
    left -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

const rtattr* NextAttribute(const rtattr* attribute, int& left) {
    const auto step = static_cast<int>(RTA_ALIGN(attribute->rta_len));
    left -= step;
    return reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(attribute) + step);
}

// Walks the attributes in `length` bytes from `first`.
void Walk(const void* first, int length, const std::function<void(const rtattr*)>& each) {
    // `length` is this function's own copy; NextAttribute counts it down, and RTA_OK ends the walk
    // when the next attribute would not fit in what is left.
    for (const auto* attribute = static_cast<const rtattr*>(first); RTA_OK(attribute, length);
         attribute = NextAttribute(attribute, length)) {
        each(attribute);
    }
}

// Walks the attributes after the fixed part of a reply.
template <typename Fixed>
void Attributes(const nlmsghdr* reply, const std::function<void(const rtattr*)>& each) {
    // Without this check the unsigned subtraction below would wrap for a short reply. With the 8
    // bytes of ifaddrmsg the limit is 16 + 8 = 24, so a reply of 44 bytes leaves 20 bytes of
    // attributes.
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(Fixed))) {
        return;
    }
    Walk(static_cast<const char*>(MessageData(reply)) + NLMSG_ALIGN(sizeof(Fixed)),
         static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(Fixed))), each);
}

// Only a reservation, not a limit: a longer message makes the vector grow.
constexpr std::size_t kMessageRoom = 256;

// A netlink message under construction: header, fixed part, attributes.
template <typename Fixed>
std::vector<char> Message(uint16_t type, uint16_t flags, const Fixed& fixed) {
    std::vector<char> message;
    // Room for the attributes from the start: one allocation per message.
    message.reserve(kMessageRoom);
    // The resize zeroes the header, so the length stays 0 until Send fills it in, once the
    // attributes are in. `header` must not be used after a later resize, which may move the bytes.
    message.resize(NLMSG_LENGTH(sizeof(Fixed)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    std::memcpy(MessageData(header), &fixed, sizeof fixed);
    // Pads the fixed part so that the first attribute starts on a 4-byte boundary, where the
    // kernel looks for it.
    message.resize(NLMSG_ALIGN(message.size()));
    return message;
}

// Appends one attribute. Its recorded length leaves out the padding, while the message grows by
// the padded size: 7 bytes of data give rta_len 11 and take 12 bytes, the spare one zeroed by the
// resize.
void Attribute(std::vector<char>& message, uint16_t type, const void* data, size_t length) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    const size_t at = message.size();
    message.resize(at + RTA_SPACE(length));
    std::memcpy(message.data() + at, &attribute, sizeof attribute);
    // Open passes a null pointer with length 0, and memcpy must not be given a null pointer even
    // for no bytes.
    if (length > 0) {
        std::memcpy(message.data() + at + RTA_LENGTH(0), data, length);
    }
}

// Opens a nested attribute; Close sets its length once its content is in.
size_t Open(std::vector<char>& message, uint16_t type) {
    // An offset rather than a pointer, since the attributes added before Close may reallocate the
    // vector.
    const size_t at = message.size();
    Attribute(message, type, nullptr, 0);
    return at;
}

void Close(std::vector<char>& message, size_t at) {
    // Counts from the nested attribute's own header to the present end of the message, so Close
    // must be called before anything is appended that belongs outside, and inner attributes must
    // be closed before outer ones.
    const auto length = static_cast<uint16_t>(message.size() - at);
    std::memcpy(message.data() + at + offsetof(rtattr, rta_len), &length, sizeof length);
}

std::vector<char> AddressMessage(uint16_t type, uint16_t flags, int index, uint32_t host,
                                 unsigned prefix) {
    ifaddrmsg fixed{};
    fixed.ifa_family = AF_INET;
    fixed.ifa_prefixlen = static_cast<unsigned char>(prefix);
    fixed.ifa_scope = RT_SCOPE_UNIVERSE;
    fixed.ifa_index = static_cast<uint32_t>(index);
    auto message = Message(type, flags, fixed);
    const uint32_t local = htonl(host);
    // IFA_LOCAL is the interface's own address and IFA_ADDRESS the peer's on a point-to-point
    // link; on an ordinary interface the two are equal.
    Attribute(message, IFA_LOCAL, &local, 4);
    Attribute(message, IFA_ADDRESS, &local, 4);
    return message;
}

}  // namespace

// A failure does not throw: it leaves its text in `problem_`, and Send then refuses each message.
// The buffer takes one datagram at a time, and a dump may span many.
Rtnetlink::Rtnetlink() : buffer_(64 * 1024) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
        problem_ = std::string("cannot open rtnetlink: ") + std::strerror(errno);
        return;
    }
    timeval limit{5, 0};  // the kernel answers at once; never hang on it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The port id stays 0, which lets the kernel choose a unique one for this socket.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        problem_ = std::string("cannot bind rtnetlink: ") + std::strerror(errno);
    }
}

Rtnetlink::~Rtnetlink() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Completes the header and sends the message as one datagram. The flags are added to those already
// there, so NLM_F_CREATE and NLM_F_EXCL from AddAddress survive. The new sequence number is what
// Receive matches replies against.
bool Rtnetlink::Send(std::vector<char>& message, uint16_t flags) {
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<uint32_t>(message.size());
    header->nlmsg_flags = static_cast<uint16_t>(header->nlmsg_flags | flags);
    header->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return problem_.empty() &&
           sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(message.size());
}

int Rtnetlink::Request(std::vector<char>& message) {
    if (!Send(message, NLM_F_REQUEST | NLM_F_ACK)) {
        return errno ? errno : EIO;
    }
    // Stays EIO when the time-out or a receive error comes before the kernel's answer.
    int answer = EIO;
    Receive([&](const nlmsghdr* reply) {
        // The kernel acknowledges success with an NLMSG_ERROR message too, holding 0. Failures
        // hold a negative errno, so -17 becomes 17 (EEXIST).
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

bool Rtnetlink::Dump(std::vector<char>& message, const std::function<void(const nlmsghdr*)>& each) {
    if (!Send(message, NLM_F_REQUEST | NLM_F_DUMP)) {
        return false;
    }
    // Only NLMSG_DONE proves that the list is whole. After an error or a time-out the result is
    // false, although `each` may already have seen some objects.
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

// Reads replies to the last request until `each` says stop; bounded by the
// socket's time-out and a count of datagrams.
void Rtnetlink::Receive(const std::function<bool(const nlmsghdr*)>& each) {
    for (int datagram = 0; datagram < 100000; ++datagram) {
        const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), 0);
        // Covers the time-out as well as errors; the callers notice through the answer or flag
        // they have not yet set.
        if (got <= 0) {
            return;
        }
        int left = static_cast<int>(got);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer_.data()); MessageFits(reply, left);
             reply = NextMessage(reply, left)) {
            // A late reply to an earlier request, such as one that timed out, must not be taken
            // for the answer to this one.
            if (reply->nlmsg_seq != seq_) {
                continue;
            }
            if (!each(reply)) {
                return;
            }
        }
    }
}

bool ReadWorkstation(Rtnetlink& rt, netpolicy::Workstation& workstation) {
    // Starts from empty, and a dump that fails midway leaves what it had read, so the contents
    // count only when the result is true.
    workstation = {};
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    auto links = Message(RTM_GETLINK, 0, linkRequest);
    const bool linksRead = rt.Dump(links, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWLINK ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            return;
        }
        ifinfomsg fixed;
        std::memcpy(&fixed, MessageData(reply), sizeof fixed);
        netpolicy::Link link;
        link.index = fixed.ifi_index;
        link.loopback = (fixed.ifi_flags & IFF_LOOPBACK) != 0;
        Attributes<ifinfomsg>(reply, [&](const rtattr* attribute) {
            if (attribute->rta_type == IFLA_IFNAME && RTA_PAYLOAD(attribute) > 0) {
                const auto* name = static_cast<const char*>(RTA_DATA(attribute));
                // strnlen keeps the copy within the attribute when the name has no terminating
                // zero.
                link.name.assign(name, strnlen(name, RTA_PAYLOAD(attribute)));
            }
        });
        workstation.links.push_back(link);
    });
    ifaddrmsg addressRequest{};
    addressRequest.ifa_family = AF_INET;
    auto addresses = Message(RTM_GETADDR, 0, addressRequest);
    const bool addressesRead = rt.Dump(addresses, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWADDR ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            return;
        }
        ifaddrmsg fixed;
        std::memcpy(&fixed, MessageData(reply), sizeof fixed);
        if (fixed.ifa_family != AF_INET) {
            return;
        }
        netpolicy::Address entry;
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
                const auto* label = static_cast<const char*>(RTA_DATA(attribute));
                entry.label.assign(label, strnlen(label, length));
            }
        });
        workstation.addresses.push_back(entry);
    });
    return linksRead && addressesRead;
}

bool ReadNeighbours(Rtnetlink& rt, uint32_t host, std::vector<netpolicy::Neighbour>& entries) {
    entries.clear();
    ndmsg request{};
    request.ndm_family = AF_INET;
    auto dump = Message(RTM_GETNEIGH, 0, request);
    // Dumps the IPv4 neighbour table and filters it here by address, so one host can yield several
    // entries, one per interface that knows it.
    return rt.Dump(dump, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWNEIGH || reply->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
            return;
        }
        ndmsg fixed;
        std::memcpy(&fixed, MessageData(reply), sizeof fixed);
        bool match = false;
        netpolicy::Neighbour entry;
        entry.index = fixed.ndm_ifindex;
        entry.state = fixed.ndm_state;
        entry.flags = fixed.ndm_flags;
        Attributes<ndmsg>(reply, [&](const rtattr* attribute) {
            uint32_t value;
            if (attribute->rta_type == NDA_DST && RTA_PAYLOAD(attribute) == 4) {
                std::memcpy(&value, RTA_DATA(attribute), 4);
                match = ntohl(value) == host;
            } else if (attribute->rta_type == NDA_FLAGS_EXT && RTA_PAYLOAD(attribute) == 4) {
                // Flags travel in the machine's byte order, unlike the address above, so they are
                // copied without ntohl.
                std::memcpy(&entry.extFlags, RTA_DATA(attribute), 4);
            } else if (attribute->rta_type == NDA_PROTOCOL) {
                entry.hasProtocol = true;
            }
        });
        // Decided after the walk, because the attributes may come in another order than the
        // address first.
        if (fixed.ndm_family == AF_INET && match) {
            entries.push_back(entry);
        }
    });
}

int AddAddress(Rtnetlink& rt, int index, uint32_t host, const std::string& label) {
    auto message =
        AddressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, host, kTemporaryPrefix);
    const uint32_t broadcast = htonl(host | ~netpolicy::MaskOf(kTemporaryPrefix));
    Attribute(message, IFA_BROADCAST, &broadcast, 4);
    Attribute(message, IFA_LABEL, label.c_str(), label.size() + 1);
    return rt.Request(message);
}

int RemoveAddress(Rtnetlink& rt, const netpolicy::Address& address) {
    // The kernel compares prefix and label as well as the address, so an entry that has since been
    // given another label is not removed.
    auto message = AddressMessage(RTM_DELADDR, 0, address.index, address.local, address.prefix);
    Attribute(message, IFA_LABEL, address.label.c_str(), address.label.size() + 1);
    return rt.Request(message);
}

int DeleteNeighbour(Rtnetlink& rt, int index, uint32_t host) {
    ndmsg fixed{};
    fixed.ndm_family = AF_INET;
    fixed.ndm_ifindex = index;
    auto message = Message(RTM_DELNEIGH, 0, fixed);
    const uint32_t dst = htonl(host);
    Attribute(message, NDA_DST, &dst, 4);
    return rt.Request(message);
}

// Reads the setting that decides whether removing a primary address promotes its secondaries or
// deletes them too. It sits three levels deep, in IFLA_AF_SPEC, AF_INET and IFLA_INET_CONF, and -1
// is returned unless it was found and the dump completed.
int PromoteSecondaries(Rtnetlink& rt, int index) {
    ifinfomsg fixed{};
    fixed.ifi_family = AF_UNSPEC;
    fixed.ifi_index = index;
    auto message = Message(RTM_GETLINK, 0, fixed);
    int value = -1;
    const bool read = rt.Dump(message, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWLINK ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            return;
        }
        ifinfomsg link;
        std::memcpy(&link, MessageData(reply), sizeof link);
        if (link.ifi_index != index) {
            return;
        }
        Attributes<ifinfomsg>(reply, [&](const rtattr* families) {
            if (families->rta_type != IFLA_AF_SPEC) {
                return;
            }
            Walk(RTA_DATA(families), static_cast<int>(RTA_PAYLOAD(families)),
                 [&](const rtattr* family) {
                     if (family->rta_type != AF_INET) {
                         return;
                     }
                     Walk(RTA_DATA(family), static_cast<int>(RTA_PAYLOAD(family)),
                          [&](const rtattr* conf) {
                              // The kernel reports the settings as an array of 32-bit values whose
                              // ids start at 1, so id 20 lies at byte 19 * 4 = 76. The size check
                              // below covers kernels with a shorter array.
                              const size_t at = (IPV4_DEVCONF_PROMOTE_SECONDARIES - 1) * 4;
                              if (conf->rta_type == IFLA_INET_CONF && RTA_PAYLOAD(conf) >= at + 4) {
                                  uint32_t setting;
                                  std::memcpy(&setting,
                                              static_cast<const char*>(RTA_DATA(conf)) + at, 4);
                                  value = setting ? 1 : 0;
                              }
                          });
                 });
        });
    });
    return read ? value : -1;
}

int SetPromoteSecondaries(Rtnetlink& rt, int index, uint32_t value) {
    ifinfomsg fixed{};
    fixed.ifi_family = AF_UNSPEC;
    fixed.ifi_index = index;
    auto message = Message(RTM_SETLINK, 0, fixed);
    // For writing, each setting is an attribute of its own with the id as its type, not an array
    // slot as in PromoteSecondaries. The value takes 8 bytes, so the closed lengths are 12, 16 and
    // 20 from the inside out.
    const size_t families = Open(message, IFLA_AF_SPEC);
    const size_t inet = Open(message, AF_INET);
    const size_t conf = Open(message, IFLA_INET_CONF);
    Attribute(message, IPV4_DEVCONF_PROMOTE_SECONDARIES, &value, 4);
    Close(message, conf);
    Close(message, inet);
    Close(message, families);
    return rt.Request(message);
}

}  // namespace netadmin
