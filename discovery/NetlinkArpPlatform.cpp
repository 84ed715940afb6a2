// ARP operations over the rtnetlink neighbour table (libnl-route-3).

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <netlink/route/neighbour.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "discovery/ArpTable.h"
#include "discovery/NetAdminHelper.h"
#include "discovery/NetlinkSupport.h"

namespace {

uint32_t TypeOfState(int state) {
    if (state & NUD_PERMANENT) {
        return MIB_IPNET_TYPE_STATIC;
    }
    if (state & (NUD_INCOMPLETE | NUD_FAILED)) {
        return MIB_IPNET_TYPE_INVALID;
    }
    if (state & NUD_NOARP) {
        return MIB_IPNET_TYPE_OTHER;
    }
    return MIB_IPNET_TYPE_DYNAMIC;
}

// Lists over rtnetlink; deletes over rtnetlink or, given a helper, through it.
class NetlinkArpPlatform : public ArpPlatform {
public:
    explicit NetlinkArpPlatform(std::optional<std::string> helper = std::nullopt)
        : helper_(std::move(helper)) {}

    bool ListEntries(std::vector<MIB_IPNETROW>& rows) override {
        rows.clear();
        nlsupport::Socket sock;
        nlsupport::Cache neighbours;
        if (!sock.Connected() || rtnl_neigh_alloc_cache(sock.get(), neighbours.out()) < 0) {
            return false;
        }
        for (nl_object* o = nl_cache_get_first(neighbours.get()); o; o = nl_cache_get_next(o)) {
            auto* neigh = reinterpret_cast<rtnl_neigh*>(o);
            nl_addr* dst = rtnl_neigh_get_dst(neigh);
            if (rtnl_neigh_get_family(neigh) != AF_INET || !dst || nl_addr_get_len(dst) != 4) {
                continue;
            }
            MIB_IPNETROW row;
            row.dwIndex = static_cast<uint32_t>(rtnl_neigh_get_ifindex(neigh));
            std::memcpy(&row.dwAddr, nl_addr_get_binary_addr(dst), 4);
            if (nl_addr* ll = rtnl_neigh_get_lladdr(neigh)) {
                unsigned length = std::min<unsigned>(nl_addr_get_len(ll), sizeof row.bPhysAddr);
                std::memcpy(row.bPhysAddr, nl_addr_get_binary_addr(ll), length);
                row.dwPhysAddrLen = length;
            }
            row.dwType = TypeOfState(rtnl_neigh_get_state(neigh));
            rows.push_back(row);
        }
        return true;
    }

    bool DeleteEntry(const MIB_IPNETROW& row) override {
        if (helper_) {
            char ifname[IF_NAMESIZE] = {};
            char address[INET_ADDRSTRLEN] = {};
            return if_indextoname(row.dwIndex, ifname) &&
                   inet_ntop(AF_INET, &row.dwAddr, address, sizeof address) &&
                   netadmin::RunHelper(*helper_, {"delete-neighbours", address, ifname});
        }
        nlsupport::Socket sock;
        if (!sock.Connected()) {
            return false;
        }
        nlsupport::Object<rtnl_neigh, rtnl_neigh_put> request(rtnl_neigh_alloc());
        nlsupport::Address dst(AF_INET, &row.dwAddr, 4);
        if (!request || !dst) {
            return false;
        }
        rtnl_neigh_set_family(request.get(), AF_INET);
        rtnl_neigh_set_ifindex(request.get(), static_cast<int>(row.dwIndex));
        if (rtnl_neigh_set_dst(request.get(), dst.get()) < 0) {
            return false;
        }
        return rtnl_neigh_delete(sock.get(), request.get(), 0) >= 0;
    }

private:
    const std::optional<std::string> helper_;
};

}  // namespace

std::unique_ptr<ArpPlatform> MakeNetlinkArpPlatform() {
    return std::make_unique<NetlinkArpPlatform>();
}

std::unique_ptr<ArpPlatform> MakeHelperArpPlatform(const std::string& helper) {
    return std::make_unique<NetlinkArpPlatform>(helper);
}

std::unique_ptr<ArpPlatform> MakeSystemArpPlatform() {
    if (!netadmin::HasNetAdmin()) {
        if (auto helper = netadmin::FindHelper()) {
            return MakeHelperArpPlatform(*helper);
        }
    }
    return MakeNetlinkArpPlatform();
}
