#pragma once
// Temporary IPv4 addresses on the workstation's adapters, so that adapters
// sharing one network each get an address in a network of their own. They
// are removed again when the object is destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "discovery/AdapterPlatform.h"

class PhantomIps {
public:
    // Addresses and masks are kept in network byte order; they are compared
    // and incremented as host-order numbers.
    struct Adapter {
        struct Interface {
            uint32_t address = 0;
            uint32_t mask = 0;
            std::string addressText;
            std::string maskText;
        };
        std::string name;
        std::string description;
        std::map<uint32_t, Interface> interfaces;  // by context
        uint32_t mask = 0;                         // widest non-zero mask, 0 when none
    };

    struct CompareNet {
        bool operator()(uint32_t a, uint32_t b) const;
    };
    using NetSet = std::set<uint32_t, CompareNet>;

    PhantomIps();
    explicit PhantomIps(std::unique_ptr<AdapterPlatform> platform);
    ~PhantomIps();
    PhantomIps(const PhantomIps&) = delete;
    PhantomIps& operator=(const PhantomIps&) = delete;

    void Refresh();
    void Prepare();
    void RemoveAll();
    // Removes the addresses of every PhantomIps alive, from any thread, and
    // keeps any from being added after: for a program about to end at once.
    static void RemoveEveryLive();

    // An address this process added and could not remove.
    struct LeftAddress {
        std::string adapter;  // "eth0"
        std::string address;  // "1.1.1.4/24"
        auto operator<=>(const LeftAddress&) const = default;
    };
    // Those of the objects destroyed or emptied by RemoveEveryLive, as far as
    // their adapters still held them then, so the program can say so.
    static std::vector<LeftAddress> LeftBehind();

    // True when adapter `index` holds `candidate` under `context`. Refreshes first.
    bool Verify(uint32_t context, uint32_t index, uint32_t candidate);
    // The next address after `after` in none of `networks` with a usable host
    // part; 0 when there is none.
    uint32_t NextFree(uint32_t after, const NetSet& networks) const;

    const std::map<uint32_t, Adapter>& Adapters() const { return adapters_; }
    const std::map<uint32_t, uint32_t>& Added() const { return added_; }
    uint32_t CommonMask() const { return commonMask_; }

private:
    void NoteLeftBehind();
    void AddTemporary(uint32_t index, NetSet& networks);

    uint32_t lowest_;
    uint32_t highest_;
    std::map<uint32_t, Adapter> adapters_;  // by adapter index
    std::map<uint32_t, uint32_t> added_;    // context -> address
    uint32_t commonMask_ = 0;
    std::unique_ptr<AdapterPlatform> platform_;
};
