#include "discovery/BroadcastInterfaces.h"

#include <net/if.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <set>

#include "discovery/NetlinkSupport.h"

std::vector<int> BroadcastInterfaces() {
    std::vector<int> result;
    nlsupport::Socket sock;
    nlsupport::Cache links;
    nlsupport::Cache addrs;
    if (!sock.Connected() || rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, links.out()) < 0 ||
        rtnl_addr_alloc_cache(sock.get(), addrs.out()) < 0) {
        return result;
    }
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
