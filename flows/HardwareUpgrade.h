#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "camera/KS7000Client.h"
#include "flows/FlowClock.h"
#include "flows/FlowObserver.h"
#include "record/Record.h"

// Cameras of two MAC ranges carry logic that cannot be replaced.
bool HardwareUpgradeSupported(const KS7000Client::MacAddress& mac);

// A path naming "quad" (in lower case) holds an image for the four-sensor
// board, which needs register 97 of page 3 set while the image goes in.
bool QuadPath(const std::string& path);

inline constexpr char kHardwareWaitText[] = "Hardware update in progress.";
// The first lead text ends with a blank, the second does not: the countdown
// of the quiet phase shows two blanks before the minutes.
inline constexpr char kCountdownLeadQuiet[] = " Time to completion is ";
inline constexpr char kCountdownLeadPolling[] = " Time to completion is";
inline constexpr char kHardwareStoppedText[] =
    "stopped before the apply command: the camera keeps its logic image";
inline constexpr char kHardwareStoppedRetryText[] =
    "stopped after a failed attempt: no second attempt was made";
// A camera cut short, before and after the apply command may have reached it.
inline constexpr char kHardwareInterruptedBeforeApply[] =
    "interrupted before the apply command: the camera keeps its logic image";
inline constexpr char kHardwareInterruptedAfterApply[] =
    "interrupted after the apply command was sent: the camera may run either logic image";
inline constexpr char kHardwareTwoFailuresText[] =
    "Two attempts to upgrade camera hardware have failed! The upgrade file might be corrupted. "
    "Please use an older version if available.";

// The status line of the wait: the time left of a 330-second estimate,
// never below 10 seconds.
std::string HardwareCountdownText(std::int64_t elapsedSeconds, const std::string& lead);

// Per cent of the image sent; re-sent blocks count again, so the bar stops
// at 100.
int UploadPercent(std::uint64_t sent, std::uint32_t size);

// Throws Exception with the reason when the file at path cannot be a
// hardware image: not a regular file, empty, or too big. Checked before any
// camera is touched.
void CheckHardwareImage(const std::string& path);

inline constexpr unsigned kHardwareBlockSize = 1450;
inline constexpr std::uint32_t kHardwareReserve = 12000000;
inline constexpr int kHardwareAttempts = 2;
inline constexpr std::chrono::seconds kHardwareRetryPause{2};
// Whole seconds after the apply: no polling up to the first, polling up to
// the second; between polls and countdown refreshes the flow waits.
inline constexpr std::int64_t kHardwareQuietSeconds = 29;
inline constexpr std::int64_t kHardwarePollSeconds = 299;
inline constexpr std::int64_t kHardwareEstimateSeconds = 330;
inline constexpr std::int64_t kCountdownRefreshSeconds = 9;
inline constexpr std::int64_t kFailedPollPauseSeconds = 4;
inline constexpr FlowClock::Duration kHardwareSleep{100};

enum class HardwareResult {
    Success,
    // Both attempts ended without the camera confirming the image.
    Corrupted,
    // An error ended the attempts; its text is in the status line.
    Error,
    // The user is closing: the camera's result stays as it was.
    Unchanged,
};

// A camera whose two attempts both failed points at a bad image: no further
// camera of the run is begun with it.
inline bool EndsTheRun(HardwareResult result) {
    return result == HardwareResult::Corrupted;
}

struct HardwareOutcome {
    HardwareResult result = HardwareResult::Unchanged;
    // The camera as it answered the last poll after an apply.
    std::optional<KS7000ClientInherit1::Camera> info;
    // The last text shown: what became of the camera.
    std::string message;
    // The image's bytes as last sent; none when none was.
    std::optional<kestrel::record::FileFacts> sent;
    // An apply command went out, so the camera may have begun applying.
    bool applySent = false;
};

// The hardware upgrade of one camera: up to two attempts, each preparing the
// camera, sending the image in one "j_set" write, telling the camera to
// apply it, and waiting for the camera to confirm it. Status, progress and
// the countdown go to the observer, the warning window to `showWarning` (an
// empty text hides it); waits run on the clock and end early when the
// observer says the user is closing.
class HardwareUpgrade {
public:
    using Warning = std::function<void(const std::string&)>;
    using Address = std::function<std::string()>;

    HardwareUpgrade(KS7000Client& client, FlowObserver& observer, FlowClock& clock,
                    Warning showWarning)
        : client_(client),
          observer_(observer),
          clock_(clock),
          showWarning_(std::move(showWarning)) {}

    // `address` gives the camera's dotted address, `mac` the MAC address the
    // camera is listed with. Errors end in HardwareResult::Error with their
    // text shown in red.
    HardwareOutcome Run(const std::string& path, const Address& address,
                        const KS7000Client::MacAddress& mac);

    // The four steps of one attempt.
    void PrepareHardwareUpgrade(const std::string& path, const Address& address,
                                const KS7000Client::MacAddress& mac);
    // Up to three whole transfers when the last acknowledgement never comes:
    // the camera keeps only the last image it received.
    void UploadHardwareImage(const std::string& path, const Address& address);
    void ApplyHardwareImage();
    bool WaitForHardware(const std::string& path);

    // Progress of the upload; the TFTP client calls it after each block sent.
    void OnUploadProgress(bool isPut, unsigned block, unsigned bytes);

private:
    // Reads the outcome from a camera that answered again.
    bool ApplyShows(const std::string& path, bool silenceProven);
    void Countdown(FlowClock::TimePoint start, FlowClock::TimePoint& shown,
                   const std::string& lead);

    KS7000Client& client_;
    FlowObserver& observer_;
    FlowClock& clock_;
    Warning showWarning_;

    bool uploadInProgress_ = false;
    bool bitBeforeApply_ = false;  // register 119 bit 0 just before the apply command
    // The sensor words (page 3 registers 120, 121) before the upload.
    std::uint32_t sensorABefore_ = 0;
    std::uint32_t sensorBBefore_ = 0;
    std::uint32_t uploadSize_ = 0;
    std::optional<kestrel::record::FileFacts> sent_;
    bool applySent_ = false;
    // Re-sent blocks count again, so this may pass the size.
    std::uint64_t uploadSent_ = 0;
    std::optional<KS7000ClientInherit1::Camera> info_;
};
