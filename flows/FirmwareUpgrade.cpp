#include "flows/FirmwareUpgrade.h"
#include "flows/UpgradeFolder.h"

#include <ios>
#include <sstream>

#include "camera/ModelRules.h"
#include "flows/Identify.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/RegularFile.h"
#include "settings/Producer.h"

namespace {

constexpr char kKeepAlivePath[] = "/get?model";

// Firmware data goes through page 2; page 3 takes the restart command.
constexpr std::uint32_t kDataPage = 2;
constexpr std::uint8_t kDataRegister = 25;
constexpr std::uint8_t kClearRegisters[] = {26, 27, 28};
constexpr std::uint32_t kCommandPage = 3;
constexpr std::uint8_t kApplyRegister = 112;
constexpr std::uint32_t kApplyValue = 123;
constexpr std::uint8_t kRestartRegister = 126;
constexpr std::uint32_t kRestartValue = 160;

// A word request that went out without an answer of its own may have been
// carried out: no answer came, or only datagrams of other transfers did
// until the client gave up waiting.
bool WordInDoubt(const GIdException& failure) {
    const std::string text = failure.what();
    return KS7000ClientBase::LostAnswer(failure) || text == "Get: connection limit is up" ||
           text == "Put: connection limit is up";
}

template <class Duration>
std::int64_t WholeSeconds(Duration elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

}  // namespace

std::vector<std::uint32_t> ReadFirmwareFile(const std::string& path) {
    return ReadFirmware(path).words;
}

LoadedFirmware ReadFirmware(const std::string& path) {
    const FileBytes file = ReadRegularFile(path, kFirmwareFileLimit);
    if (file.fault != FileFault::None) {
        throw Exception(FileFaultText(file.fault, path, kFirmwareFileLimit));
    }
    std::istringstream in(file.bytes);
    in >> std::hex;
    std::vector<std::uint32_t> words;
    unsigned counter = 1;
    for (;;) {
        // Only white space before the end of the file ends the reading: a
        // value cut off by the end still has to be a whole number.
        in >> std::ws;
        if (in.eof()) {
            break;
        }
        // A sign is no part of a hexadecimal word; the stream would take
        // "-1" as FFFFFFFF.
        const int next = in.peek();
        std::uint32_t word = 0;
        // The data register holds 16 bits: a larger word would fail half-way
        // through an upgrade, with the camera's registers already cleared.
        if (next == '-' || next == '+' || !(in >> word) || word > 0xFFFF) {
            throw Exception("Error reading file at line: " + std::to_string(counter));
        }
        words.push_back(word);
        ++counter;
    }
    // Without words the camera would be told to restart into nothing.
    if (words.empty()) {
        throw Exception("File is empty: " + path);
    }
    return {path, std::move(words),
            kestrel::record::DescribeBytes(path, file.bytes.data(), file.bytes.size())};
}

bool FirmwareFitsModel(const std::string& path, std::uint32_t model) {
    return TextNamesModel(path, model);
}

std::size_t FirmwareProgressStep(std::size_t count) {
    return (count + 50) / 100;
}

bool KeepAliveNeeded(std::uint32_t model, std::uint32_t version) {
    return NeedsWebKeepAlive(model, version);
}

void KeepAlive(HttpClient& webClient) {
    HttpGetOnce(webClient, kKeepAlivePath, kKeepAliveConnectMs);
}

FirmwareOutcome FirmwareUpgrade::Run(const std::vector<std::uint32_t>& words,
                                     const std::string& path,
                                     const std::function<std::string()>& address) {
    writing_ = false;
    written_ = 0;
    mayHaveWritten_ = false;
    doubt_.clear();
    ended_.clear();
    FirmwareOutcome failed;
    try {
        FirmwareOutcome outcome = Upgrade(words, path, address);
        outcome.confirmed = words.size();
        outcome.total = words.size();
        return outcome;
    } catch (const GException& e) {
        failed.message = FailureText(e.what(), words.size());
    } catch (const Exception& e) {
        // The web client's failures (EIdException) belong to this family.
        failed.message = FailureText(e.message(), words.size());
    }
    failed.stopped = stopped_;
    failed.amongWords = writing_;
    failed.confirmed = written_;
    failed.total = words.size();
    failed.nextMayHaveLanded = mayHaveWritten_ && written_ < words.size();
    observer_.ShowStatus(failed.message, StatusColour::Red);
    return failed;
}

namespace {

// Keeps the client's local port for a text-form word sequence, and gives it
// up however the sequence ends.
class KeptPort {
public:
    KeptPort(KS7000Client& client, bool keep) : client_(client), keep_(keep) {
        client_.Pool().KeepPort(keep_);
    }
    ~KeptPort() {
        if (keep_) {
            client_.Pool().KeepPort(false);
        }
    }
    KeptPort(const KeptPort&) = delete;
    KeptPort& operator=(const KeptPort&) = delete;

private:
    KS7000Client& client_;
    bool keep_;
};

}  // namespace

bool FirmwareUpgrade::WriteWords(const std::vector<std::uint32_t>& words, bool textForm) {
    const std::size_t count = words.size();
    const std::size_t step = FirmwareProgressStep(count);
    // In the text form the request itself is the write: a request the
    // network duplicated is written twice, and shows only as a second
    // answer at the port the request left from.
    const KeptPort kept(client_, textForm);
    written_ = 0;
    mayHaveWritten_ = false;
    client_.SetPage(kDataPage);
    for (const std::uint8_t reg : kClearRegisters) {
        client_.SetRegister(reg, 0);
    }
    observer_.ShowStatus(kFirmwareWritingText, StatusColour::Blue);
    FlowClock::TimePoint last = clock_.Now();
    const bool keepAlive = KeepAliveNeeded(client_.GetModel(), client_.GetVersion());
    if (keepAlive) {
        webClient_.SetHost(client_.GetIP().c_str());
    }

    for (std::size_t i = 0; i < count; ++i) {
        StopPoint();
        try {
            client_.SetRegister(kDataRegister, words[i]);
        } catch (const GIdException& e) {
            // Without an answer the word may still have reached the camera:
            // the words are in doubt, and only a new sequence clears them.
            mayHaveWritten_ = WordInDoubt(e);
            if (!mayHaveWritten_) {
                throw;
            }
            doubt_ = e.what();
            return false;
        }
        written_ = i + 1;
        if (textForm && client_.Pool().ExtraAnswers() != 0) {
            doubt_ = kTwiceWrittenText;
            return false;
        }
        if (keepAlive && clock_.Now() - last > kKeepAliveInterval) {
            last = clock_.Now();
            KeepAlive(webClient_);
        }
        if (step != 0 && i % step == 0) {
            observer_.SetProgress(static_cast<int>((i + 1) * 100 / count));
            observer_.ProcessMessages();
        }
    }
    if (textForm) {
        // The second answer to the last word comes as late as the first.
        client_.Pool().CollectStrays(std::chrono::milliseconds(client_.Pool().Timeout()));
        if (client_.Pool().ExtraAnswers() != 0) {
            doubt_ = kTwiceWrittenText;
            return false;
        }
    }
    return true;
}

FirmwareOutcome FirmwareUpgrade::Upgrade(const std::vector<std::uint32_t>& words,
                                         const std::string& path,
                                         const std::function<std::string()>& address) {
    client_.SetIP(GString(address().c_str()));
    client_.IdentifyCamera();
    if (!FirmwareFitsModel(path, client_.GetModel())) {
        throw GException("File incompatible with selected camera.");
    }

    StopPoint();
    writing_ = true;
    const bool textForm = !client_.BinaryCommands();
    // Words in doubt are never restarted into: the clearing of the word
    // registers empties the camera's word buffer, and the words go again.
    for (int sequence = 1; !WriteWords(words, textForm); ++sequence) {
        if (sequence >= kWordSequences) {
            throw GException(doubt_.c_str());
        }
        ended_.push_back({doubt_, written_});
    }

    const std::uint32_t versionBefore = client_.GetVersion();
    client_.SetPage(kCommandPage);
    client_.SetRegister(kApplyRegister, kApplyValue);
    try {
        client_.SetRegister(kRestartRegister, kRestartValue);
    } catch (const GException&) {
        // The camera may restart before it answers. Whether it answered
        // tells nothing either way: it may restart a little later, or the
        // command may have been lost on its way.
    }
    writing_ = false;

    observer_.ShowStatus(kFirmwareVerifyingText, StatusColour::Blue);
    FirmwareOutcome outcome;
    outcome.restartSent = true;
    if (Verify(versionBefore)) {
        outcome.success = true;
        outcome.info = client_.GetCamera();
        outcome.message = "Firmware upgrade successful";
        observer_.SetProgress(100);
        observer_.ShowStatus(outcome.message, StatusColour::Blue);
    } else {
        outcome.message = UnknownStateText(seen_);
        observer_.ShowError(outcome.message);
    }
    return outcome;
}

// Between two words: once all are written, the restart and its
// verification follow whatever the user asks.
void FirmwareUpgrade::StopPoint() {
    if (observer_.Stopping()) {
        stopped_ = true;
        throw GException("stopped");
    }
}

std::string Ordinal(std::size_t n) {
    const std::size_t lastTwo = n % 100;
    const char* suffix = "th";
    if (lastTwo < 11 || lastTwo > 13) {
        switch (n % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return std::to_string(n) + suffix;
}

std::string FirmwareNotRestartedText(std::size_t confirmed, std::size_t count,
                                     bool nextMayBeWritten) {
    std::string text =
        " (" + std::to_string(confirmed) + " of " + std::to_string(count) + " words confirmed";
    if (nextMayBeWritten && confirmed < count) {
        text += ", the " + Ordinal(confirmed + 1) + " may have been written";
    }
    return text + "; the camera was not restarted and keeps its old firmware)";
}

std::string NoSequenceCompletedText(const std::vector<WordSequenceEnd>& ends, std::size_t count) {
    std::string text = "no sequence completed (";
    for (std::size_t i = 0; i < ends.size(); ++i) {
        text += (i == 0 ? "" : "; ") + std::to_string(i + 1) + ": " + ends[i].reason + " after " +
                std::to_string(ends[i].confirmed) + " of " + std::to_string(count) + " words";
    }
    return text + "); the camera was not restarted and keeps its old firmware";
}

std::string FirmwareUpgrade::FailureText(const std::string& what, std::size_t count) const {
    if (!writing_) {
        return what;
    }
    if (ended_.empty()) {
        return what + FirmwareNotRestartedText(written_, count, mayHaveWritten_);
    }
    std::vector<WordSequenceEnd> ends = ended_;
    ends.push_back({what, written_});
    return NoSequenceCompletedText(ends, count);
}

std::string UnknownStateText(const VerifySeen& seen) {
    const std::string after = " s after the restart command";
    std::string text = std::string(kUnknownStateText) + ": ";
    if (!seen.lastAnswer) {
        text += "no answer for " + std::to_string(seen.waited) + after;
    } else if (seen.waited - *seen.lastAnswer < 2) {
        // Answering to the end: it never went silent as a restart does.
        text += "still on its old version " + std::to_string(seen.version) + " " +
                std::to_string(seen.waited) + after + ", with no sign of a restart";
    } else {
        text += "on its old version " + std::to_string(seen.version) + " until " +
                std::to_string(*seen.lastAnswer) + after + ", then no answer until " +
                std::to_string(seen.waited) + " s";
    }
    if (seen.cutShort) {
        text += " (the wait was cut short)";
    }
    return text;
}

bool FirmwareUpgrade::Verify(std::uint32_t versionBefore) {
    const FlowClock::TimePoint start = clock_.Now();
    SilenceWatch silence;
    seen_ = {};
    seen_.version = versionBefore;
    seen_.cutShort = true;
    while (!observer_.Closing()) {
        seen_.waited = WholeSeconds(clock_.Now() - start);
        if (seen_.waited > kVerifyLimit.count()) {
            seen_.cutShort = false;
            return false;
        }
        const bool answered = silence.Attempt(client_);
        if (answered) {
            seen_.lastAnswer = WholeSeconds(clock_.Now() - start);
        }
        // A camera still on its old firmware answers like this too: only a
        // new version or a proven silence makes it a success. The answer to
        // the restart command tells nothing either way.
        if (answered && (client_.GetVersion() != versionBefore || silence.Proven())) {
            return true;
        }
        const FlowClock::TimePoint waited = clock_.Now();
        while (!observer_.Closing() &&
               (answered ? clock_.Now() - waited < kVerifyAgain
                         : WholeSeconds(clock_.Now() - waited) <= kVerifyPause.count())) {
            clock_.Sleep(kVerifyPoll);
            observer_.ProcessMessages();
        }
    }
    seen_.waited = WholeSeconds(clock_.Now() - start);
    return false;
}
