#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "camera/KS7000Client.h"
#include "flows/FlowClock.h"
#include "foundation/GException.h"

// Identification attempts: a camera found by the search gets three in a row;
// a camera added by its typed address gets five, 100 ms apart.
inline constexpr int kSearchIdentifyAttempts = 3;
inline constexpr int kTypedIdentifyAttempts = 5;
inline constexpr FlowClock::Duration kTypedIdentifyPause{100};

// Identifies the camera the client is aimed at. Only network failures
// (GIdException) are retried, after `pause` on the clock; the failure of the
// last attempt passes on, as does any other exception at once.
KS7000ClientInherit1::Camera IdentifyWithRetries(KS7000Client& client, int attempts,
                                                 FlowClock::Duration pause, FlowClock& clock);

// A camera added by its typed address, as the client found it.
struct TypedCamera {
    KS7000ClientInherit1::Camera info;
    // From a picture's trailer; none when not asked for. All zero when the
    // camera reported none.
    std::optional<KS7000Client::MacAddress> mac;
};

// Adds the camera the client is aimed at by its typed address: identified
// with the typed attempts and pause, then, when `learnMac`, its MAC address
// learned from a picture, which gets the same attempts and pause. Failures
// pass on as IdentifyWithRetries and LearnMacAddress leave them.
TypedCamera IdentifyTypedCamera(KS7000Client& client, FlowClock& clock, bool learnMac);

// Why a camera could not be identified: "camera does not answer: ..." when
// nothing came back, "camera sent an unexpected answer: ..." when the camera
// answered with something the client could not take.
std::string IdentifyFailureText(const GIdException& failure);

// The MAC address of the identified camera the client is aimed at, from the
// trailer of a half-resolution image (the multi-sensor models serve only
// their default image). All zero when the camera reported none.
KS7000Client::MacAddress LearnMacAddress(KS7000Client& client);

// Evidence that a camera went through a restart or an apply: at least
// kSilentAttempts identification attempts in a row, each with its repeated
// requests, got no answer at all over at least kSilentSpan of real time,
// and then an identification got through. A lost datagram fails one
// request, not a row of whole attempts, so it cannot fake this.
inline constexpr int kSilentAttempts = 3;
inline constexpr std::chrono::milliseconds kSilentSpan{2000};

class SilenceWatch {
public:
    using RealClock = std::chrono::steady_clock;

    // One identification; true when it got through. Only network failures
    // (GIdException) are caught.
    bool Attempt(KS7000Client& client);
    // The last identification that got through followed a proven silence.
    bool Proven() const { return proven_; }

private:
    int silent_ = 0;
    RealClock::time_point first_{};
    RealClock::duration span_{};
    bool proven_ = false;
};

// Commands the camera left unanswered so far, counted in the form it speaks:
// a camera of the binary form may ignore the text form, which every
// identification tries first.
std::uint32_t UnansweredCommands(const KS7000Client& client, bool binaryForm);
