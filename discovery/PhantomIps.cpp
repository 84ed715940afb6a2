/*
 * Gives adapters that share an IPv4 network a temporary /24 address outside the networks already
 * found, and takes it away again. Prepare lists the adapters, picks those that need an address and
 * has AddTemporary try candidates until a fresh listing confirms one. An address stays in added_
 * from the successful add until a successful delete, so RemoveAll can retry it and NoteLeftBehind
 * can report it. One process-wide lock covers all objects, so that RemoveEveryLive can run from
 * another thread.
 */
#include "discovery/PhantomIps.h"

#include <arpa/inet.h>

#include <mutex>
#include <set>
#include <vector>

#include "discovery/NetAdminPolicy.h"

namespace {

// Every object alive, so a termination signal can remove what they added
// from another thread; one lock orders that against adding and removing.
std::recursive_mutex& LiveLock() {
    // Recursive because locked methods call one another: Prepare holds it while Verify and Refresh
    // take it again. Being built on first use, it is ready even for an object created during
    // static initialisation.
    static std::recursive_mutex lock;
    return lock;
}
std::set<PhantomIps*>& Live() {
    static std::set<PhantomIps*> live;
    return live;
}
// Read and written under LiveLock, so a Prepare already running finishes first and its addresses
// are then removed.
bool sealed = false;  // after RemoveEveryLive nothing more is added
std::set<PhantomIps::LeftAddress>& Left() {
    static std::set<PhantomIps::LeftAddress> left;
    return left;
}

constexpr int kMaxAddAttempts = 32;

uint32_t H(uint32_t networkOrder) {
    return ntohl(networkOrder);
}
uint32_t N(uint32_t hostOrder) {
    return htonl(hostOrder);
}

// Numerically smaller of two masks, a zero mask counting as unset.
uint32_t Wider(uint32_t current, uint32_t mask) {
    if (mask == 0) {
        return current;
    }
    if (current == 0 || H(mask) < H(current)) {
        return mask;
    }
    return current;
}

std::string Dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = networkOrder;
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

}  // namespace

bool PhantomIps::CompareNet::operator()(uint32_t a, uint32_t b) const {
    return H(a) < H(b);
}

PhantomIps::PhantomIps() : PhantomIps(MakeSystemAdapterPlatform()) {}

PhantomIps::PhantomIps(std::unique_ptr<AdapterPlatform> platform)
    : lowest_(N(kTemporaryLowest)), highest_(N(kTemporaryHighest)), platform_(std::move(platform)) {
    std::scoped_lock guard(LiveLock());
    Live().insert(this);
}

PhantomIps::~PhantomIps() {
    std::scoped_lock guard(LiveLock());
    // Leaving Live and removing the addresses happen under one lock, so RemoveEveryLive never
    // meets a half-destroyed object.
    Live().erase(this);
    try {
        RemoveAll();
        NoteLeftBehind();
    } catch (...) {
        // Nothing may leave a destructor; what stays is the platform's business.
    }
}

// Must follow RemoveAll, when added_ holds just the addresses whose removal failed. Those no
// longer found in a new listing are not recorded.
void PhantomIps::NoteLeftBehind() {
    if (added_.empty()) {
        return;
    }
    Refresh();
    for (const auto& [context, address] : added_) {
        for (const auto& [index, adapter] : adapters_) {
            const auto found = adapter.interfaces.find(context);
            // The address is compared as well as the context, so a number standing for another
            // address is not reported.
            if (found != adapter.interfaces.end() && found->second.address == address) {
                Left().insert({adapter.name, Dotted(address) + "/24"});
            }
        }
    }
}

std::vector<PhantomIps::LeftAddress> PhantomIps::LeftBehind() {
    std::scoped_lock guard(LiveLock());
    return {Left().begin(), Left().end()};
}

// Rebuilds adapters_ from a new listing; on failure it stays empty. commonMask_ carries over from
// earlier listings, so it can only become wider.
void PhantomIps::Refresh() {
    std::scoped_lock guard(LiveLock());
    adapters_.clear();
    std::vector<AdapterInfo> listed;
    if (!platform_ || !platform_->ListAdapters(listed)) {
        adapters_.clear();
        return;
    }
    for (const AdapterInfo& info : listed) {
        Adapter& adapter = adapters_[info.index];
        adapter.name = info.name;
        adapter.description = info.description;
        for (const AdapterAddress& a : info.addresses) {
            adapter.interfaces[a.context] =
                Adapter::Interface{a.address, a.mask, Dotted(a.address), Dotted(a.mask)};
            adapter.mask = Wider(adapter.mask, a.mask);
        }
        commonMask_ = Wider(commonMask_, adapter.mask);
    }
}

void PhantomIps::Prepare() {
    std::scoped_lock guard(LiveLock());
    if (sealed) {
        return;
    }
    Refresh();
    NetSet networks;
    std::map<uint32_t, uint32_t> wanted;  // adapter index -> its network

    if (commonMask_ != 0) {
        const uint32_t g = commonMask_;
        for (const auto& [index, adapter] : adapters_) {
            const uint32_t m = adapter.mask;
            if (m == 0) {
                continue;
            }
            uint32_t first = 0;
            uint32_t last = 0;
            bool mixed = false;
            for (const auto& [context, itf] : adapter.interfaces) {
                if (first == 0) {
                    first = itf.address & m;
                    last = first;
                    networks.insert(first & g);
                }
                if (first != 0) {
                    last = itf.address & m;
                    if (last != 0) {
                        networks.insert(last & g);
                        if (last != first) {
                            mixed = true;
                        }
                    }
                }
            }
            if (!mixed) {
                wanted[index] = last;
            }
        }

        // Only adapters whose network another adapter also uses need one.
        for (auto it = wanted.begin(); it != wanted.end();) {
            bool shared = false;
            // Compares with all adapters, not just those in `wanted`, so one ruled out as mixed
            // still counts as sharing.
            for (const auto& [index, adapter] : adapters_) {
                if (index == it->first) {
                    continue;
                }
                for (const auto& [context, itf] : adapter.interfaces) {
                    if ((itf.address & g) == (it->second & g)) {
                        shared = true;
                        break;
                    }
                }
                if (shared) {
                    break;
                }
            }
            it = shared ? std::next(it) : wanted.erase(it);
        }
    }

    for (const auto& [index, net] : wanted) {
        AddTemporary(index, networks);
    }
}

// Runs under the lock held by Prepare. `networks` is updated on success, so the next adapter gets
// a different network.
void PhantomIps::AddTemporary(uint32_t index, NetSet& networks) {
    if (networks.empty()) {
        return;
    }
    const uint32_t mask = inet_addr("255.255.255.0");
    uint32_t candidate = NextFree(lowest_, networks);
    bool done = false;
    for (int attempts = 0; candidate != 0 && attempts < kMaxAddAttempts && !done; ++attempts) {
        uint32_t context = 0;
        if (platform_->AddAddress(index, candidate, mask, context)) {
            // Recorded before Verify, so the address is still known for removal if the check fails
            // or throws.
            added_[context] = candidate;
            if (Verify(context, index, candidate)) {
                done = true;
            } else if (platform_->DeleteAddress(context)) {
                // Forgotten only once the delete succeeds; otherwise RemoveAll tries again later.
                added_.erase(context);
            }
        }
        if (done) {
            networks.insert(candidate & commonMask_);
        } else {
            // Goes on from the failed candidate, so none is tried twice for this adapter.
            candidate = NextFree(candidate, networks);
        }
    }
}

bool PhantomIps::Verify(uint32_t context, uint32_t index, uint32_t candidate) {
    std::scoped_lock guard(LiveLock());
    Refresh();
    auto adapter = adapters_.find(index);
    if (adapter == adapters_.end()) {
        return false;
    }
    auto itf = adapter->second.interfaces.find(context);
    return itf != adapter->second.interfaces.end() && itf->second.address == candidate;
}

uint32_t PhantomIps::NextFree(uint32_t after, const NetSet& networks) const {
    // The rule kestrel-netadmin checks requests against, so both choose alike.
    std::set<uint32_t> known;
    for (uint32_t network : networks) {
        known.insert(H(network));
    }
    // Zero is the same in both byte orders, so the "none" result passes through unchanged.
    return N(netpolicy::NextTemporary(H(after), known, H(commonMask_)));
}

void PhantomIps::RemoveAll() {
    std::scoped_lock guard(LiveLock());
    auto it = added_.begin();
    while (it != added_.end()) {
        if (platform_ && platform_->DeleteAddress(it->first)) {
            added_.erase(it);
            // Starting over after each success gives earlier failures another try. The loop ends
            // because a success shrinks the map and a failure moves forward.
            it = added_.begin();
        } else {
            ++it;
        }
    }
}

void PhantomIps::RemoveEveryLive() {
    std::scoped_lock guard(LiveLock());
    // Set before the removals, so no later Prepare adds an address again.
    sealed = true;
    for (PhantomIps* phantoms : Live()) {
        try {
            phantoms->RemoveAll();
            phantoms->NoteLeftBehind();
        } catch (...) {
            // Removing the others matters more.
        }
    }
}
