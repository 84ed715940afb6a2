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
#include "discovery/NetAdminOperations.h"
#include "discovery/NetlinkSupport.h"

namespace {

// The state is a set of bits, so the order of the tests decides when several are set: permanent
// wins over incomplete or failed, and those win over no-ARP. What remains, such as NUD_REACHABLE
// or NUD_STALE, counts as dynamic.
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

// Presents the kernel's neighbour table as Windows-style MIB_IPNETROW rows. Its one member is
// constant, so calls share no changing state and need no lock.
class NetlinkArpPlatform : public ArpPlatform {
public:
    explicit NetlinkArpPlatform(std::optional<std::string> helper = std::nullopt)
        : helper_(std::move(helper)) {}

    // Returns false with `rows` empty when the socket or the table cannot be had; an empty table
    // returns true.
    bool ListEntries(std::vector<MIB_IPNETROW>& rows) override {
        rows.clear();
        nlsupport::Socket sock;
        nlsupport::Cache neighbours;
        // The connection is tested first, so the table is requested only over a connected socket.
        if (!sock.Connected() || rtnl_neigh_alloc_cache(sock.get(), neighbours.out()) < 0) {
            return false;
        }
        for (nl_object* o = nl_cache_get_first(neighbours.get()); o; o = nl_cache_get_next(o)) {
            auto* neigh = reinterpret_cast<rtnl_neigh*>(o);
            nl_addr* dst = rtnl_neigh_get_dst(neigh);
            // The table also holds IPv6 neighbours; the length test ensures that exactly four
            // bytes can be copied into dwAddr.
            if (rtnl_neigh_get_family(neigh) != AF_INET || !dst || nl_addr_get_len(dst) != 4) {
                continue;
            }
            MIB_IPNETROW row;
            row.dwIndex = static_cast<uint32_t>(rtnl_neigh_get_ifindex(neigh));
            std::memcpy(&row.dwAddr, nl_addr_get_binary_addr(dst), 4);
            if (nl_addr* ll = rtnl_neigh_get_lladdr(neigh)) {
                // A link-layer address longer than bPhysAddr is cut to fit, and dwPhysAddrLen
                // records the number of bytes copied, not the original length.
                unsigned length = std::min<unsigned>(nl_addr_get_len(ll), sizeof row.bPhysAddr);
                std::memcpy(row.bPhysAddr, nl_addr_get_binary_addr(ll), length);
                row.dwPhysAddrLen = length;
            }
            row.dwType = TypeOfState(rtnl_neigh_get_state(neigh));
            rows.push_back(row);
        }
        return true;
    }

    // Deletes the entries of the row's address on its interface that the
    // kernel learned itself, in this process or through the helper, under
    // the same policy.
    bool DeleteEntry(const MIB_IPNETROW& row) override {
        char ifname[IF_NAMESIZE] = {};
        char address[INET_ADDRSTRLEN] = {};
        // Both the name and the text are needed by the calls below. An interface that has vanished
        // since the listing ends here with false and no report.
        if (!if_indextoname(row.dwIndex, ifname) ||
            !inet_ntop(AF_INET, &row.dwAddr, address, sizeof address)) {
            return false;
        }
        std::string refusal;
        bool deleted = false;
        if (helper_) {
            // This command takes the address before the interface name, the reverse of "add" and
            // "remove", and without a prefix.
            deleted =
                netadmin::RunHelper(*helper_, {"delete-neighbours", address, ifname}, &refusal);
        } else {
            // dwAddr is in network order, as ListEntries stored it, and the policy side works in
            // host order.
            const netadmin::Outcome outcome =
                netadmin::DeleteNeighbours(ntohl(row.dwAddr), ifname, {});
            deleted = outcome.status == netadmin::kDone;
            refusal = outcome.err;
        }
        if (!deleted) {
            // The reason is reported here because the caller receives only true or false.
            netadmin::ReportRefusal(refusal);
        }
        return deleted;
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

// Follows the same choice as MakeSystemAdapterPlatform: own right first, then the helper, then
// in-process, where listing still works.
std::unique_ptr<ArpPlatform> MakeSystemArpPlatform() {
    if (!netadmin::HasNetAdmin()) {
        if (auto helper = netadmin::FindHelper()) {
            return MakeHelperArpPlatform(*helper);
        }
    }
    return MakeNetlinkArpPlatform();
}
