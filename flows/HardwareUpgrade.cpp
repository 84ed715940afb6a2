/*
 * Puts a hardware image into one camera over TFTP and finds out whether the camera took it. Run
 * checks the file, then for each attempt prepares registers, uploads the image, sends the apply
 * commands and polls until the camera answers or the time is up. Members carry facts from stage to
 * stage: the sensor words read during preparation and the status bit read just before the apply
 * are what ApplyShows later compares with, so the stages depend on this order. The stages report
 * failure by throwing, and Run turns that into an outcome.
 */
#include "flows/HardwareUpgrade.h"

#include <algorithm>
#include <exception>

#include "flows/Identify.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "foundation/GString.h"
#include "foundation/RegularFile.h"
#include "net/GIdTFTPClient.h"

namespace {

// The first five MAC bytes of the cameras that cannot take a new image.
constexpr std::uint8_t kUnsupportedMacs[][5] = {
    {0x02, 0xA4, 0x19, 0xD7, 0x50},
    {0x02, 0xA4, 0x19, 0xD7, 0x51},
};

constexpr char kImageCommand[] = "j_set";

// Preparation clears the firmware words of page 2 and two command registers
// of page 3; the apply goes through page 3.
constexpr std::uint32_t kDataPage = 2;
constexpr std::uint8_t kDataClear[] = {26, 27, 28};
constexpr std::uint32_t kCommandPage = 3;
constexpr std::uint8_t kCommandClear[] = {114, 115};
constexpr std::uint8_t kQuadRegister = 97;
constexpr std::uint8_t kApplyRegister = 112;
constexpr std::uint32_t kApplyValue = 123;
constexpr std::uint8_t kStartRegister = 126;
constexpr std::uint32_t kStartValue = 144;
constexpr std::uint8_t kStatusRegister = 119;

constexpr char kUnsupportedText[] = "Hardware upgrade not supported on this camera.";
constexpr char kUploadText[] = "Upload of new hardware configuration in progress.";
constexpr char kWarningText[] =
    "Disconnecting power to the camera during the update WILL result in permanent damage to "
    "the device.";
constexpr char kEstimateText[] = " The update will take approximately 3~5 minutes.";
constexpr char kRetryText[] = "First attempt failed. Retrying...";
constexpr char kSuccessText[] = "Success! New hardware version is ";
// Kept below 100 because the upload is not the end: Run shows 100 only after the camera has proved
// the apply.
constexpr int kApplyProgress = 99;

// Fractions are dropped: 10.9 s counts as 10, so a loop that runs while the result is <= 10 ends
// only when 11 s have passed.
std::int64_t WholeSeconds(FlowClock::Duration elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Hides the warning window however the wait ends.
class HideWarningOnExit {
public:
    explicit HideWarningOnExit(const HardwareUpgrade::Warning& show) : show_(show) {}
    // Runs during unwinding too, so the callback must be set and must not throw. It is held by
    // reference and has to outlive this object.
    ~HideWarningOnExit() { show_(""); }
    HideWarningOnExit(const HideWarningOnExit&) = delete;
    HideWarningOnExit& operator=(const HideWarningOnExit&) = delete;

private:
    const HardwareUpgrade::Warning& show_;
};

}  // namespace

// Compares the first five bytes only, so each table row covers all 256 values of the last byte.
bool HardwareUpgradeSupported(const KS7000Client::MacAddress& mac) {
    for (const auto& prefix : kUnsupportedMacs) {
        if (std::equal(std::begin(prefix), std::end(prefix), mac.begin())) {
            return false;
        }
    }
    return true;
}

// The match is case-sensitive and looks at the whole path, directories included. It decides
// whether the quad register is set to 1 before the upload and back to 0 afterwards.
bool QuadPath(const std::string& path) {
    return path.find("quad") != std::string::npos;
}

// With 125 s left the text ends in "2 min 5 sec". In the last minute the seconds are held at 10 or
// more, so 7 s left shows "10 sec", and so does any time past the estimate: the countdown does not
// reach zero while the camera is still at work.
std::string HardwareCountdownText(std::int64_t elapsedSeconds, const std::string& lead) {
    std::int64_t seconds = 10;
    std::string prefix = lead;
    if (elapsedSeconds < kHardwareEstimateSeconds) {
        const std::int64_t left = kHardwareEstimateSeconds - elapsedSeconds;
        const std::int64_t minutes = left / 60;
        seconds = left % 60;
        if (minutes > 0) {
            prefix = lead + " " + std::to_string(minutes) + " min";
        } else if (seconds < 10) {
            seconds = 10;
        }
    }
    return kHardwareWaitText + prefix + " " + std::to_string(seconds) + " sec";
}

// The size must not be zero. The product is taken in 64 bits, so large images do not overflow: 512
// of 2048 bytes give 25. The cap holds if more bytes are counted than the image has.
int UploadPercent(std::uint64_t sent, std::uint32_t size) {
    return static_cast<int>(std::min<std::uint64_t>(sent * 100 / size, 100));
}

HardwareOutcome HardwareUpgrade::Run(const std::string& path, const Address& address,
                                     const KS7000Client::MacAddress& mac) {
    HardwareOutcome outcome;
    info_.reset();
    // Cleared once for the whole run and not for each attempt: an apply sent in the first attempt
    // still counts if the second fails before its own.
    applySent_ = false;
    try {
        // Before any camera is touched; a file that cannot be opened keeps
        // its own text.
        if (OpenRegularFile(path, kHardwareImageLimit).fault == FileFault::CannotOpen) {
            throw EStreamSome("load error");
        }
        CheckHardwareImage(path);
        int attempt = 1;
        bool ok = false;
        while (!observer_.Closing() && !ok && attempt <= kHardwareAttempts) {
            if (attempt == 2) {
                // A stopped run makes no second attempt.
                if (observer_.Stopping()) {
                    throw Exception(kHardwareStoppedRetryText);
                }
                observer_.ShowError(kRetryText);
                clock_.Sleep(kHardwareRetryPause);
            }
            PrepareHardwareUpgrade(path, address, mac);
            UploadHardwareImage(path, address);
            // Past the apply command the attempt's wait runs to its end.
            if (observer_.Stopping()) {
                throw Exception(kHardwareStoppedText);
            }
            ApplyHardwareImage();
            ok = WaitForHardware(path);
            ++attempt;
        }
        // While the program is closing neither branch is taken, and the outcome keeps the result
        // it was constructed with.
        if (!observer_.Closing()) {
            if (ok) {
                observer_.SetProgress(100);
                outcome.result = HardwareResult::Success;
                const KS7000ClientInherit1::Camera camera = client_.GetCamera();
                outcome.message = kSuccessText + std::to_string(camera.sensorA) + "/" +
                                  std::to_string(camera.sensorB);
                observer_.ShowStatus(outcome.message, StatusColour::Blue);
            } else {
                outcome.result = HardwareResult::Corrupted;
                outcome.message = kHardwareTwoFailuresText;
            }
        }
    } catch (const std::exception& e) {
        outcome.result = HardwareResult::Error;
        outcome.message = e.what();
        observer_.ShowStatus(e.what(), StatusColour::Red);
    } catch (const Exception& e) {
        outcome.result = HardwareResult::Error;
        outcome.message = e.message();
        observer_.ShowStatus(e.message(), StatusColour::Red);
    }
    // The upload leaves this flag set, so it is cleared here for success and failure alike;
    // progress calls after it are ignored.
    uploadInProgress_ = false;
    // Copied after the handlers, so a failed run also reports the record, the file facts and the
    // apply it got to.
    outcome.info = info_;
    outcome.sent = sent_;
    outcome.applySent = applySent_;
    return outcome;
}

void HardwareUpgrade::PrepareHardwareUpgrade(const std::string& path, const Address& address,
                                             const KS7000Client::MacAddress& mac) {
    client_.SetIP(GString(address().c_str()));
    client_.IdentifyCamera();
    // Tested before the first register is written, so an unsupported camera is left as it was.
    if (!HardwareUpgradeSupported(mac)) {
        throw Exception(kUnsupportedText);
    }
    // The baseline for ApplyShows. It is read anew in each attempt, before anything is uploaded.
    sensorABefore_ = client_.GetCamera().sensorA;
    sensorBBefore_ = client_.GetCamera().sensorB;
    client_.SetPage(kDataPage);
    for (const std::uint8_t reg : kDataClear) {
        client_.SetRegister(reg, 0);
    }
    client_.SetPage(kCommandPage);
    for (const std::uint8_t reg : kCommandClear) {
        client_.SetRegister(reg, 0);
    }
    if (QuadPath(path)) {
        client_.SetRegister(kQuadRegister, 1);
    }
}

// Opens the file only to judge it, so a bad path fails before any camera is contacted. The upload
// opens it again and repeats the checks, because the file may change in between.
void CheckHardwareImage(const std::string& path) {
    const OpenedFile file = OpenRegularFile(path, kHardwareImageLimit);
    if (file.fault != FileFault::None) {
        throw Exception(FileFaultText(file.fault, path, kHardwareImageLimit));
    }
    if (file.size == 0) {
        throw Exception("File is empty: " + path);
    }
}

void HardwareUpgrade::UploadHardwareImage(const std::string& path, const Address& address) {
    const OpenedFile file = OpenRegularFile(path, kHardwareImageLimit);
    if (file.fault == FileFault::CannotOpen) {
        throw EStreamSome("load error");
    }
    if (file.fault != FileFault::None) {
        throw Exception(FileFaultText(file.fault, path, kHardwareImageLimit));
    }
    GMemoryStream image;
    image.Reserve(kHardwareReserve);
    // Reads through the handle that was just checked, so the bytes come from the same file even if
    // the path is replaced meanwhile.
    image.LoadFromOpenFile(file.file.get());
    // Also keeps uploadSize_, the divisor of the progress, from being zero.
    if (image.Size() == 0) {
        throw Exception("File is empty: " + path);
    }
    uploadSize_ = image.Size();
    // Each attempt reads the file anew: what it sends is what counts.
    sent_ = kestrel::record::DescribeBytes(path, image.Memory(), image.Size());

    GIdTFTPClientUse<HardwareUpgrade> tftp(this);
    tftp.SetOnProgress(&HardwareUpgrade::OnUploadProgress);
    tftp.SetHost(GString(address().c_str()));
    tftp.SetBlockSize(kHardwareBlockSize);
    // The upload uses the same port as the client's other commands.
    tftp.SetPort(client_.Pool().Port());
    // As every camera command: 30 s, and a second more for every 16 KiB.
    tftp.SetTimeLimit(std::chrono::seconds(30), 16384);
    // The camera acts on the image, not on the request: a lost request may go again.
    tftp.SetRequestRepeatable(true);

    uploadInProgress_ = true;
    observer_.ShowStatus(kUploadText, StatusColour::Blue);
    for (unsigned transfer = 1;; ++transfer) {
        // A failed transfer leaves the stream somewhere in the middle and the count partly filled.
        // Both start over, or the repeat would send only the rest and show too high a percentage.
        image.SetPosition(0);
        uploadSent_ = 0;
        try {
            tftp.Put(image, kImageCommand);
            return;
        } catch (const GIdException& e) {
            // Only a transfer the camera had begun to answer, and whose later answer was lost, is
            // repeated. A camera that never answered, any other error and the last permitted
            // transfer are rethrown; if kTransfers were 2, the first could be repeated and the
            // second not.
            const bool lostAck = tftp.Answered() && KS7000ClientBase::LostAnswer(e);
            if (!lostAck || transfer >= KS7000ClientBase::Client::kTransfers) {
                throw;
            }
        }
    }
}

void HardwareUpgrade::OnUploadProgress(bool isPut, unsigned /*block*/, unsigned bytes) {
    if (!uploadInProgress_ || uploadSize_ == 0 || !isPut) {
        return;
    }
    // The bytes of each call are added up, so the argument counts as the size of one step and not
    // as a running total.
    uploadSent_ += bytes;
    observer_.SetProgress(UploadPercent(uploadSent_, uploadSize_));
    observer_.ProcessMessages();
}

void HardwareUpgrade::ApplyHardwareImage() {
    // Shown before the first command. If a command throws out of this method the warning is hidden
    // here; otherwise it stays up until WaitForHardware ends.
    showWarning_(kWarningText);
    try {
        client_.SetPage(kCommandPage);
        // A bit already set cannot tell of this apply.
        bitBeforeApply_ = (client_.GetRegister(kStatusRegister) & 1) != 0;
        applySent_ = true;  // before the send: its request may land unanswered
        client_.SetRegister(kApplyRegister, kApplyValue);
    } catch (...) {
        // The camera never started applying: nothing to warn about.
        showWarning_("");
        throw;
    }
    try {
        client_.SetRegister(kStartRegister, kStartValue);
    } catch (const GException&) {
        // The camera may start applying before it answers; whether it
        // answered tells nothing either way.
    } catch (...) {
        showWarning_("");
        throw;
    }
    observer_.SetProgress(kApplyProgress);
}

void HardwareUpgrade::Countdown(FlowClock::TimePoint start, FlowClock::TimePoint& shown,
                                const std::string& lead) {
    const FlowClock::TimePoint now = clock_.Now();
    // Redraws only when enough whole seconds have passed since the last text. The caller keeps
    // `shown` between calls, and it moves only when a text is really shown.
    if (WholeSeconds(now - shown) > kCountdownRefreshSeconds) {
        observer_.ShowStatus(HardwareCountdownText(WholeSeconds(now - start), lead),
                             StatusColour::Blue);
        shown = now;
    }
}

bool HardwareUpgrade::ApplyShows(const std::string& path, bool silenceProven) {
    client_.SetPage(kCommandPage);
    if (QuadPath(path)) {
        client_.SetRegister(kQuadRegister, 0);
    }
    // Kept in the member even when the apply is then judged as failed, so the outcome carries the
    // latest record.
    info_ = client_.GetCamera();
    // The first answer decides.
    const bool bit = (client_.GetRegister(kStatusRegister) & 1) != 0;
    // A bit set before the apply may be the old one: the command may have
    // been lost. Only a proven silence, or sensor words that changed since
    // before the upload, tell of this apply; otherwise the attempt counts as
    // failed.
    const bool sensorsChanged =
        info_->sensorA != sensorABefore_ || info_->sensorB != sensorBBefore_;
    // Suppose the bit was 1 before the apply and is 1 now, the sensor words are the same and no
    // silence was proven: the result is false and another attempt may follow. Had the bit been 0
    // before, a 1 now would be enough by itself.
    const bool ambiguous = bitBeforeApply_ && !silenceProven && !sensorsChanged;
    return bit && !ambiguous;
}

bool HardwareUpgrade::WaitForHardware(const std::string& path) {
    // The warning goes also when something unexpected ends the wait.
    const HideWarningOnExit hide(showWarning_);
    observer_.ShowStatus(std::string(kHardwareWaitText) + kEstimateText, StatusColour::Blue);
    const FlowClock::TimePoint start = clock_.Now();
    // Starting from the same moment holds back the first countdown text, so the estimate above
    // stays readable for a while.
    FlowClock::TimePoint shown = start;

    // The camera is not asked anything in this first stretch. Both this limit and the polling
    // limit below count from `start`, so the polling time includes the quiet time.
    while (!observer_.Closing() && WholeSeconds(clock_.Now() - start) <= kHardwareQuietSeconds) {
        clock_.Sleep(kHardwareSleep);
        Countdown(start, shown, kCountdownLeadQuiet);
        observer_.ProcessMessages();
    }

    // New for each wait, so silence seen in an earlier attempt proves nothing for this one.
    SilenceWatch silence;
    while (!observer_.Closing() && WholeSeconds(clock_.Now() - start) <= kHardwarePollSeconds) {
        try {
            if (silence.Attempt(client_)) {
                // The first answered poll settles the attempt, for good or bad. A GIdException
                // from the reads in ApplyShows is caught below like a failed poll, and polling
                // goes on.
                return ApplyShows(path, silence.Proven());
            }
        } catch (const GIdException&) {
        }
        // The pause is measured from the end of the failed poll, so the time the poll itself took
        // does not shorten it.
        const FlowClock::TimePoint failedAt = clock_.Now();
        while (!observer_.Closing() &&
               WholeSeconds(clock_.Now() - failedAt) <= kFailedPollPauseSeconds) {
            clock_.Sleep(kHardwareSleep);
            Countdown(start, shown, kCountdownLeadPolling);
            observer_.ProcessMessages();
        }
    }
    // Reached when the time is up or the program is closing; Run tells the two apart by asking
    // Closing again.
    return false;
}
