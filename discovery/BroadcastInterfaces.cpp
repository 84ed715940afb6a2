/*
 * Finds the links a broadcast can leave through and sends a datagram out of one of them. The
 * search joins two netlink dumps, links and addresses, on the interface index. An index it returns
 * can be passed as `ifindex` to the send, which names the interface in a control message and so
 * needs no socket bound to it.
 */
#include "discovery/BroadcastInterfaces.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "discovery/NetlinkSupport.h"

std::vector<int> BroadcastInterfaces() {
    std::vector<int> result;
    nlsupport::Socket sock;
    nlsupport::Cache links;
    nlsupport::Cache addrs;
    // The order matters: both dumps go over the socket, so the connection is tested first, and a
    // failure of any step gives an empty result.
    if (!sock.Connected() || rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, links.out()) < 0 ||
        rtnl_addr_alloc_cache(sock.get(), addrs.out()) < 0) {
        return result;
    }
    // A link object does not carry its IPv4 addresses, so the indexes that have one are gathered
    // first; the set merges a link's several addresses into one entry.
    std::set<int> withIPv4;
    for (nl_object* o = nl_cache_get_first(addrs.get()); o; o = nl_cache_get_next(o)) {
        auto* addr = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_family(addr) == AF_INET) {
            withIPv4.insert(rtnl_addr_get_ifindex(addr));
        }
    }
    for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        const unsigned flags = rtnl_link_get_flags(link);
        const int index = rtnl_link_get_ifindex(link);
        if ((flags & IFF_UP) && (flags & IFF_BROADCAST) && !(flags & IFF_LOOPBACK) &&
            withIPv4.count(index)) {
            result.push_back(index);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

// One datagram to 255.255.255.255:port out of the given interface. The
// interface in IP_PKTINFO makes the kernel send the limited broadcast there
// instead of through the routing table.
bool SendBroadcastOn(int handle, int ifindex, const void* data, std::size_t length,
                     unsigned short port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

    iovec iov{const_cast<void*>(data), length};
    // The buffer is read as a cmsghdr, hence the alignment; CMSG_SPACE counts the header and
    // padding besides the payload.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR looks at msg_control and msg_controllen and gives null when the buffer is too
    // short, so both must be set before this.
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = IPPROTO_IP;
    cmsg->cmsg_type = IP_PKTINFO;
    cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = ifindex;
    std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
    return sendmsg(handle, &msg, MSG_NOSIGNAL) >= 0;
}
