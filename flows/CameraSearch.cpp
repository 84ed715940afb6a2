#include "flows/CameraSearch.h"

#include "flows/Identify.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"

namespace {

// Aims the client back at the address it had when made.
class SavedAddress {
public:
    explicit SavedAddress(KS7000Client& client) : client_(client), saved_(client.GetIP()) {}
    ~SavedAddress() { client_.SetIP(saved_); }
    SavedAddress(const SavedAddress&) = delete;
    SavedAddress& operator=(const SavedAddress&) = delete;

private:
    KS7000Client& client_;
    GString saved_;
};

void SearchPass(KS7000Client& client, CameraFinder& finder, FlowObserver& observer,
                FlowClock& clock, const CameraFoundFunction& found) {
    if (finder.Search(kSearchReceives, kSearchReceiveMs) == 0) {
        return;
    }
    // A copy, so the callback may search again without pulling the set away.
    const SetCamera::Found records = finder.Cameras();
    for (const KS7000AddrInherit& record : records) {
        client.SetIP(record.IpText());
        KS7000ClientInherit1::Camera info;
        try {
            info =
                IdentifyWithRetries(client, kSearchIdentifyAttempts, FlowClock::Duration{0}, clock);
        } catch (const GIdException&) {
            continue;  // does not answer: not listed
        } catch (const GException& e) {
            // A camera the client cannot make sense of must not hide the
            // cameras after it.
            observer.ShowError(e.what());
            continue;
        }
        found(record, info);
    }
}

}  // namespace

void SearchCameras(KS7000Client& client, CameraFinder& finder, FlowObserver& observer,
                   FlowClock& clock, const CameraFoundFunction& found) {
    SavedAddress saved(client);
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        try {
            SearchPass(client, finder, observer, clock, found);
        } catch (const GIdException& e) {
            observer.ShowError(e.what());
        } catch (const Exception& e) {
            observer.ShowError(e.message());
        }
    }
}
