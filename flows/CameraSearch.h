#pragma once

#include <functional>

#include "camera/KS7000Client.h"
#include "discovery/SetCamera.h"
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

using CameraFoundFunction =
    std::function<void(const KS7000AddrInherit& record, const KS7000ClientInherit1::Camera& info)>;

// Three passes of discovery and identification. Every camera identified is
// handed to `found`, in MAC order within a pass; a camera answering in
// several passes is handed over once per pass. A camera that fails its
// identification attempts is skipped; an error that ends a pass is shown
// through the observer and the next pass follows. The client is aimed back
// at its previous address afterwards, also when an exception leaves.
void SearchCameras(KS7000Client& client, CameraFinder& finder, FlowObserver& observer,
                   FlowClock& clock, const CameraFoundFunction& found);
