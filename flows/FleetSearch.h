#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "camera/KS7000Client.h"
#include "discovery/SetCamera.h"
#include "flows/FleetEngine.h"
#include "flows/FlowClock.h"
#include "flows/FlowObserver.h"

// The broadcast discovery as the search uses it, so tests can script it.
class CameraFinder {
public:
    virtual ~CameraFinder() = default;
    // One probe and `attempts` receives of `timeoutMs`; returns the count found.
    virtual unsigned Search(unsigned attempts, unsigned timeoutMs) = 0;
    // What the last search found, in MAC order.
    virtual const SetCamera::Found& Cameras() const = 0;
};

class SetCameraFinder : public CameraFinder {
public:
    explicit SetCameraFinder(SetCamera& finder) : finder_(finder) {}
    unsigned Search(unsigned attempts, unsigned timeoutMs) override {
        return finder_.Search(attempts, timeoutMs);
    }
    const SetCamera::Found& Cameras() const override { return finder_.Cameras(); }

private:
    SetCamera& finder_;
};

inline constexpr int kSearchPasses = 3;
inline constexpr unsigned kSearchReceives = 256;
inline constexpr unsigned kSearchReceiveMs = 1;

// The search: three passes of discovery, each camera found identified by up
// to max(8, atOnce) clients at once. The first identification of a camera
// stays. A camera is asked at the address its reply came from; the address
// the reply names instead when that lies on a workstation's network (at most
// kSearchNamedPerSender of them per sender in a search) and answers. Each
// address is asked once per pass; one that stayed silent gets one single
// attempt more in the passes after.
struct FoundCamera {
    KS7000AddrInherit record;
    CameraInfo info;
};

struct SearchResult {
    std::map<MacAddress, FoundCamera> cameras;
    // Cameras that answered the discovery but not their identification.
    std::map<MacAddress, std::string> silent;
    // Addresses not asked because the search's deadline had passed.
    std::vector<std::string> skipped;
    bool deadlineReached = false;
    // Replies not identified because their address was asked already (for
    // another camera, or in earlier passes to the end of its attempts): by
    // address, how many.
    std::map<std::string, std::size_t> sameAddress;
};

inline constexpr unsigned kSearchAtOnce = 8;
inline constexpr unsigned kSearchNamedPerSender = 8;
inline constexpr FlowClock::Duration kSearchDeadline = std::chrono::seconds(60);

struct SearchLimits {
    // From the search's start; no identification begins after it.
    FlowClock::Duration deadline = kSearchDeadline;
    // The clock the deadline runs on; the system clock when none.
    FlowClock* clock = nullptr;
};

// Errors of a pass and texts of cameras the client cannot make sense of go
// to `observer` (from the caller's thread); `found` hears of each camera as
// its pass ends, in MAC order. A Stop ends the search after the
// identifications at work.
SearchResult SearchFleet(CameraFinder& finder, const ClientFactory& makeClient, unsigned atOnce,
                         FlowObserver& observer, const FleetStop* stop = nullptr,
                         const std::function<void(const FoundCamera&)>& found = {},
                         const SearchLimits& limits = {});

// "search deadline of 60 s reached; 2 addresses not asked: 10.0.0.5, 10.0.0.6"; empty when
// the deadline was not reached.
std::string SkippedText(const SearchResult& result, FlowClock::Duration deadline);

// What a search left out, a line each: the cameras that answered the
// discovery but not their identification (when `silentToo`), the further
// replies for an address already asked, and the addresses the deadline left.
std::vector<std::string> SearchLeftovers(const SearchResult& result, FlowClock::Duration deadline,
                                         bool silentToo);
