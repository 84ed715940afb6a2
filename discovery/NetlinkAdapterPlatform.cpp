// Adapter operations over rtnetlink (libnl-route-3).

#include <arpa/inet.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "discovery/AdapterPlatform.h"
#include "discovery/NetAdminHelper.h"
#include "discovery/NetAdminOperations.h"
#include "discovery/NetlinkSupport.h"

namespace {

// Returns the mask in network byte order, as AdapterAddress holds it. For prefix 24 the shift is
// 8, giving 0xFFFFFF00, which is 255.255.255.0. Prefix 0 is answered separately because shifting a
// 32-bit value by 32 is undefined, and a prefix above 32 is clamped because 32 - prefix would wrap
// around.
uint32_t MaskFromPrefix(unsigned prefix) {
    if (prefix == 0) {
        return 0;
    }
    if (prefix > 32) {
        prefix = 32;
    }
    return htonl(~uint32_t{0} << (32 - prefix));
}

// True when `outcome` is done; else its reason goes to `refusal`.
bool Done(const netadmin::Outcome& outcome, std::string& refusal) {
    refusal = outcome.err;
    return outcome.status == netadmin::kDone;
}

std::string Dotted(uint32_t address, unsigned prefix) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

// Lists over rtnetlink, which needs no right; adds and deletes either in this
// process or, given a helper, through kestrel-netadmin, under the same policy.
class NetlinkAdapterPlatform : public AdapterPlatform {
public:
    // With a helper path, adds and deletes go through RunHelper; without one they run in this
    // process. Listing is the same in both cases.
    explicit NetlinkAdapterPlatform(std::optional<std::string> helper = std::nullopt)
        : helper_(std::move(helper)) {}
    bool ListAdapters(std::vector<AdapterInfo>& adapters) override;
    bool AddAddress(uint32_t index, uint32_t address, uint32_t mask, uint32_t& context) override;
    bool DeleteAddress(uint32_t context) override;

private:
    // The kernel has no handle for an address; ours is a number given the
    // first time an (ifindex, address, prefix) is seen, kept for the object's life.
    using Key = std::tuple<int, uint32_t, unsigned>;
    // The caller must hold mutex_, since this reads and changes both maps and the counter without
    // locking.
    uint32_t ContextOf(const Key& key);

    const std::optional<std::string> helper_;
    // Guards contexts_, keys_ and nextContext_. It is not held while the kernel or the helper is
    // at work on a change.
    std::mutex mutex_;
    std::map<Key, uint32_t> contexts_;
    // The reverse of contexts_, so that DeleteAddress can get from a bare number back to
    // interface, address and prefix.
    std::map<uint32_t, Key> keys_;
    uint32_t nextContext_ = 1;
};

// Entries are not dropped when an address is deleted, so the same address added again on the same
// interface gets its former number. Numbering starts at 1.
uint32_t NetlinkAdapterPlatform::ContextOf(const Key& key) {
    auto found = contexts_.find(key);
    if (found != contexts_.end()) {
        return found->second;
    }
    uint32_t context = nextContext_++;
    contexts_.emplace(key, context);
    keys_.emplace(context, key);
    return context;
}

// Takes one snapshot of links and one of addresses, then joins them by interface index. A failure
// returns false with `adapters` empty, while a workstation without matching addresses returns true
// with an empty list.
bool NetlinkAdapterPlatform::ListAdapters(std::vector<AdapterInfo>& adapters) {
    adapters.clear();
    nlsupport::Socket sock;
    if (!sock.Connected()) {
        return false;
    }
    nlsupport::Cache links;
    nlsupport::Cache addrs;
    if (rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, links.out()) < 0 ||
        rtnl_addr_alloc_cache(sock.get(), addrs.out()) < 0) {
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        if (rtnl_link_get_flags(link) & IFF_LOOPBACK) {
            continue;
        }
        AdapterInfo info;
        int ifindex = rtnl_link_get_ifindex(link);
        info.index = static_cast<uint32_t>(ifindex);
        const char* name = rtnl_link_get_name(link);
        info.name = name ? name : "";
        const char* alias = rtnl_link_get_ifalias(link);
        const char* kind = rtnl_link_get_type(link);
        // The first non-empty text wins: alias, then link type, then name. A bridge without an
        // alias is described as "bridge".
        info.description = alias && *alias ? alias : kind && *kind ? kind : info.name;

        // The address cache holds the addresses of every link, so it is walked again for each link
        // and filtered by index.
        for (nl_object* p = nl_cache_get_first(addrs.get()); p; p = nl_cache_get_next(p)) {
            auto* addr = reinterpret_cast<rtnl_addr*>(p);
            if (rtnl_addr_get_family(addr) != AF_INET || rtnl_addr_get_ifindex(addr) != ifindex) {
                continue;
            }
            nl_addr* local = rtnl_addr_get_local(addr);
            if (!local || nl_addr_get_len(local) != 4) {
                continue;
            }
            AdapterAddress entry;
            // Copying the four bytes as they are keeps the address in network order.
            std::copy_n(static_cast<const unsigned char*>(nl_addr_get_binary_addr(local)), 4,
                        reinterpret_cast<unsigned char*>(&entry.address));
            unsigned prefix = static_cast<unsigned>(rtnl_addr_get_prefixlen(addr));
            entry.mask = MaskFromPrefix(prefix);
            entry.context = ContextOf(Key{ifindex, entry.address, prefix});
            info.addresses.push_back(entry);
        }
        // An adapter without an IPv4 address is left out of the result.
        if (info.addresses.empty()) {
            continue;
        }
        // Context order is the order in which addresses were first seen, so repeated listings keep
        // their order whatever order the kernel uses.
        std::sort(
            info.addresses.begin(), info.addresses.end(),
            [](const AdapterAddress& a, const AdapterAddress& b) { return a.context < b.context; });
        adapters.push_back(std::move(info));
    }
    return true;
}

bool NetlinkAdapterPlatform::AddAddress(uint32_t index, uint32_t address, uint32_t mask,
                                        uint32_t& context) {
    char ifname[IF_NAMESIZE] = {};
    if (!if_indextoname(index, ifname)) {
        return false;
    }
    const unsigned prefix = static_cast<unsigned>(std::popcount(mask));
    if (prefix != kTemporaryPrefix) {
        netadmin::ReportRefusal("refused: " + Dotted(address, prefix) +
                                " is not an address with /24");
        return false;
    }
    // The helper and this process, when it holds the right, follow one policy.
    std::string refusal;
    // The helper receives the address as text, while the in-process call takes a host-order
    // number, hence the ntohl on that branch alone.
    const bool added =
        helper_ ? netadmin::RunHelper(*helper_, {"add", ifname, Dotted(address, prefix)}, &refusal)
                : Done(netadmin::AddTemporaryAddress(ifname, ntohl(address), {},
                                                     netadmin::LockFolder::IfPresent),
                       refusal);
    if (!added) {
        netadmin::ReportRefusal(refusal);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // This is the same key ListAdapters builds for the address, so the next listing shows it under
    // the context returned here. PhantomIps::Verify depends on that.
    context = ContextOf(Key{static_cast<int>(index), address, prefix});
    return true;
}

// Looks the context up, then removes that address from the interface by name. False means an
// unknown context, an interface that no longer exists, or a refusal; only the refusal is reported.
bool NetlinkAdapterPlatform::DeleteAddress(uint32_t context) {
    Key key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = keys_.find(context);
        if (found == keys_.end()) {
            return false;
        }
        // The key is copied so the lock can be released before the removal, which may have to run
        // the helper.
        key = found->second;
    }
    auto [ifindex, address, prefix] = key;
    char ifname[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(ifindex), ifname)) {
        return false;
    }
    std::string refusal;
    const bool removed =
        helper_
            ? netadmin::RunHelper(*helper_, {"remove", ifname, Dotted(address, prefix)}, &refusal)
            : Done(netadmin::RemoveTemporaryAddress(ifname, ntohl(address), {},
                                                    netadmin::LockFolder::IfPresent),
                   refusal);
    if (!removed) {
        netadmin::ReportRefusal(refusal);
    }
    return removed;
}

}  // namespace

std::unique_ptr<AdapterPlatform> MakeNetlinkAdapterPlatform() {
    return std::make_unique<NetlinkAdapterPlatform>();
}

std::unique_ptr<AdapterPlatform> MakeHelperAdapterPlatform(const std::string& helper) {
    return std::make_unique<NetlinkAdapterPlatform>(helper);
}

// The right to change the network is tested first, so a privileged process does not look for the
// helper. With neither right nor helper the in-process platform is still returned, because listing
// works without the right.
std::unique_ptr<AdapterPlatform> MakeSystemAdapterPlatform() {
    if (!netadmin::HasNetAdmin()) {
        if (auto helper = netadmin::FindHelper()) {
            return MakeHelperAdapterPlatform(*helper);
        }
    }
    return MakeNetlinkAdapterPlatform();
}
