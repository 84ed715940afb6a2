#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "camera/KS7000Client.h"
#include "flows/FlowClock.h"
#include "flows/FlowObserver.h"
#include "record/Record.h"
#include "settings/HttpClient.h"

// The words of a firmware file: hexadecimal numbers separated by white space.
// Throws Exception "Can't open file: " + path (or another text of an unfit
// file), "File is empty: " + path, or "Error reading file at line: N" where N
// counts values from 1 (blank lines do not count) for a value that is no
// 16-bit word.
// A firmware file's words with the facts of the very bytes they were read from.
struct LoadedFirmware {
    std::string path;
    std::vector<std::uint32_t> words;
    std::optional<kestrel::record::FileFacts> facts;
};
// Throws as ReadFirmwareFile.
LoadedFirmware ReadFirmware(const std::string& path);
std::vector<std::uint32_t> ReadFirmwareFile(const std::string& path);

// A firmware file fits a camera when its path names the model, by its code
// (7010) or by its model text (KS7010).
bool FirmwareFitsModel(const std::string& path, std::uint32_t model);

// Words between two progress updates: one per cent of the words, rounded;
// 0 (no updates before the end) for fewer than 50 words.
std::size_t FirmwareProgressStep(std::size_t count);

// Cameras whose web server must be kept busy while the words go in.
bool KeepAliveNeeded(std::uint32_t model, std::uint32_t version);
// One "/get?model" request; the answer is not used.
void KeepAlive(HttpClient& webClient);

inline constexpr int kKeepAliveConnectMs = 500;
inline constexpr FlowClock::Duration kKeepAliveInterval{400};
// After the restart the camera is asked again until it answers or this much
// time has passed; between failed attempts the flow waits.
inline constexpr std::chrono::seconds kVerifyLimit{59};
inline constexpr std::chrono::seconds kVerifyPause{4};
inline constexpr FlowClock::Duration kVerifyPoll{100};
// A camera that answers without a sign of its restart yet is asked again
// after this long.
inline constexpr FlowClock::Duration kVerifyAgain{1000};

// What a failure between the first write and the restart command adds to its
// error: how many words the camera confirmed, whether the next one may have
// reached it all the same, and that the old firmware still runs.
std::string FirmwareNotRestartedText(std::size_t confirmed, std::size_t count,
                                     bool nextMayBeWritten = false);
// The steps shown while the words go in and after the restart command.
inline constexpr char kFirmwareWritingText[] = "Firmware update in progress.";
inline constexpr char kFirmwareVerifyingText[] = "Verifying firmware upgrade.";

// The messages of an upgrade cut short, by how far it got.
inline constexpr char kInterruptedWhileWriting[] = "interrupted while writing words";
inline constexpr char kInterruptedAfterRestart[] =
    "interrupted after all words and the restart command were sent";

// What the wait after the restart command saw, for "Camera in an unknown
// state": `waited` seconds in all; the camera last answered `lastAnswer`
// seconds after the command, still on `version`, or never; the wait was cut
// short or ran to its limit.
struct VerifySeen {
    std::int64_t waited = 0;
    std::optional<std::int64_t> lastAnswer;
    std::uint32_t version = 0;
    bool cutShort = false;
};
inline constexpr char kUnknownStateText[] = "Camera in an unknown state";
// "Camera in an unknown state: no answer for 60 s after the restart command".
std::string UnknownStateText(const VerifySeen& seen);

// "1st", "2nd", "49th".
std::string Ordinal(std::size_t n);

// A word sequence whose words are in doubt starts over from the clearing of
// the word registers, this often in all: one during which the camera got a
// text-form request twice, or one whose word lost its answer (the word may
// or may not have been written).
inline constexpr int kWordSequences = 3;
// Why a sequence ended before its last word was confirmed.
inline constexpr char kTwiceWrittenText[] = "words received twice";

// The error of an upgrade whose words started over: "no sequence completed
// (1: timeout after 187 of 600 words; 2: ...)" and that the camera was not
// restarted. Each entry is a sequence's reason and its confirmed words.
struct WordSequenceEnd {
    std::string reason;
    std::size_t confirmed = 0;
};
std::string NoSequenceCompletedText(const std::vector<WordSequenceEnd>& ends, std::size_t count);

struct FirmwareOutcome {
    bool success = false;
    // Stopped by the user between two words; the message says how far.
    bool stopped = false;
    // The camera as it answered after its restart, on success.
    std::optional<KS7000ClientInherit1::Camera> info;
    // The last text shown: what became of the camera.
    std::string message;
    // How far the words got: confirmed of total, and whether the next one
    // may have reached the camera unconfirmed.
    std::size_t confirmed = 0;
    std::size_t total = 0;
    bool nextMayHaveLanded = false;
    // Every word and the restart command went out: the camera may be
    // running its new firmware whatever the verification saw.
    bool restartSent = false;
    // Ended between the first register write and the restart command.
    bool amongWords = false;

    const char* Result() const { return success ? "success" : "error"; }
};

// The firmware upgrade of one camera: identify, check the file against the
// model, write the words, restart the camera and wait for it to answer
// again. Status and progress go to the observer; the wait ends early when
// the observer says the user is closing. Failures of the camera, the web
// keep-alive, the address and the file check end in Result "error" with
// their text shown in red (with FirmwareNotRestartedText once writing began
// and before the restart command); other exceptions pass on.
class FirmwareUpgrade {
public:
    FirmwareUpgrade(KS7000Client& client, HttpClient& webClient, FlowObserver& observer,
                    FlowClock& clock)
        : client_(client), webClient_(webClient), observer_(observer), clock_(clock) {}

    // `address` gives the camera's dotted address; it is asked inside the
    // guarded part, so a bad address counts as a failure of this camera.
    FirmwareOutcome Run(const std::vector<std::uint32_t>& words, const std::string& path,
                        const std::function<std::string()>& address);

private:
    FirmwareOutcome Upgrade(const std::vector<std::uint32_t>& words, const std::string& path,
                            const std::function<std::string()>& address);
    // Clears the word registers and writes the words; false when the words
    // are in doubt: a text-form request reached the camera twice (the camera
    // then holds a word twice), or a word's answer was lost (`doubt_` says
    // which). Other failures pass on.
    bool WriteWords(const std::vector<std::uint32_t>& words, bool textForm);
    // Evidence of the restart: the camera answers with another version than
    // `versionBefore`, or answers after a proven silence (SilenceWatch).
    // Fills `seen_` when it gives up.
    bool Verify(std::uint32_t versionBefore);
    // The error shown for a failure with text `what`: once writing began and
    // before the restart command, how far the words got.
    std::string FailureText(const std::string& what, std::size_t count) const;
    void StopPoint();

    KS7000Client& client_;
    HttpClient& webClient_;
    FlowObserver& observer_;
    FlowClock& clock_;
    // Between the first register write and the restart command.
    bool writing_ = false;
    // Words the camera confirmed, and whether the next may have reached it.
    std::size_t written_ = 0;
    bool mayHaveWritten_ = false;
    bool stopped_ = false;
    // Why the current sequence's words are in doubt, and the sequences ended so.
    std::string doubt_;
    std::vector<WordSequenceEnd> ended_;
    VerifySeen seen_;
};
