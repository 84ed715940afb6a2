/*
 * Turns a camera's result into the text of its report column and back. CameraResultText joins the
 * word with a bracketed reason, and ParseCameraResult undoes that with the same words and reasons,
 * using the row's message where the text alone is ambiguous. The predicates sort the results into
 * succeeded, skipped and failed, with never begun counted among the failed.
 */
#include "flows/CameraResult.h"

#include "flows/FirmwareUpgrade.h"

namespace {

// Longer reasons stay in the message column only.
constexpr std::size_t kShortReason = 40;

// Both the writer and the parser use these words, so changing one stops reports already written
// from reading back.
constexpr char kSkipped[] = "skipped";
constexpr char kNotStarted[] = "not started";

// Why a camera was never begun, as its result column says it.
const char* NotBegunReason(CameraResult result) {
    // The column already says "not started", so the message's "not begun" is dropped: "not started
    // (after a failure)".
    return result == CameraResult::NotBegunAfterFailure ? "after a failure"
                                                        : NotBegunMessage(result);
}

// "word (reason)" with a reason of at least one character: the reason.
std::optional<std::string> Bracketed(const std::string& text, const std::string& word) {
    // The 3 stands for " (" and ")". "skipped (x)" has 11 characters, more than 7 + 3, and yields
    // 11 - 7 - 3 = 1 character from position 9.
    if (text.size() > word.size() + 3 && text.compare(0, word.size(), word) == 0 &&
        text.compare(word.size(), 2, " (") == 0 && text.back() == ')') {
        return text.substr(word.size() + 2, text.size() - word.size() - 3);
    }
    return std::nullopt;
}

// ParseCameraResult searches this list, so it must name the same results as IsNotBegun.
constexpr CameraResult kNotBegun[] = {CameraResult::NotBegunStopped,
                                      CameraResult::NotBegunInterrupted,
                                      CameraResult::NotBegunAfterFailure};

}  // namespace

const char* CameraResultWord(CameraResult result) {
    switch (result) {
        case CameraResult::Success:
            return "success";
        case CameraResult::Error:
            return "error";
        case CameraResult::Stopped:
            return "stopped";
        case CameraResult::Interrupted:
        case CameraResult::InterruptedAfterRestart:
            return "interrupted";
        case CameraResult::NotBegunStopped:
        case CameraResult::NotBegunInterrupted:
        case CameraResult::NotBegunAfterFailure:
            return kNotStarted;
        case CameraResult::LeftOut:
            break;
    }
    return kSkipped;
}

const char* NotBegunMessage(CameraResult result) {
    switch (result) {
        case CameraResult::NotBegunStopped:
            return kNotBegunStopped;
        case CameraResult::NotBegunInterrupted:
            return kNotBegunInterrupted;
        case CameraResult::NotBegunAfterFailure:
            return kNotBegunAfterFailure;
        default:
            return "";
    }
}

std::string CameraResultText(CameraResult result, const std::string& message) {
    const std::string word = CameraResultWord(result);
    if (IsNotBegun(result)) {
        return word + " (" + NotBegunReason(result) + ")";
    }
    if (!IsSkipped(result)) {
        return word;
    }
    // A reason of 39 characters is still shown, one of 40 is not.
    if (!message.empty() && message.size() < kShortReason) {
        return word + " (" + message + ")";
    }
    return word;
}

bool IsSuccess(CameraResult result) {
    return result == CameraResult::Success;
}

bool IsNotBegun(CameraResult result) {
    return result == CameraResult::NotBegunStopped || result == CameraResult::NotBegunInterrupted ||
           result == CameraResult::NotBegunAfterFailure;
}

bool IsSkipped(CameraResult result) {
    return result == CameraResult::LeftOut;
}

bool IsFailed(CameraResult result) {
    // Whatever else a run may end with counts against it.
    return !IsSuccess(result) && !IsSkipped(result);
}

std::optional<CameraResult> ParseCameraResult(const std::string& text, const std::string& message) {
    if (text == CameraResultWord(CameraResult::InterruptedAfterRestart)) {
        // Both interrupted results share one word; only a message that begins with the restart
        // text tells them apart.
        return message.rfind(kInterruptedAfterRestart, 0) == 0
                   ? CameraResult::InterruptedAfterRestart
                   : CameraResult::Interrupted;
    }
    for (const CameraResult plain :
         {CameraResult::Success, CameraResult::Error, CameraResult::Stopped}) {
        if (text == CameraResultWord(plain)) {
            return plain;
        }
    }
    if (const auto reason = Bracketed(text, kNotStarted)) {
        for (const CameraResult notBegun : kNotBegun) {
            if (*reason == NotBegunReason(notBegun)) {
                return notBegun;
            }
        }
        // An unknown reason gives no result rather than a guess.
        return std::nullopt;
    }
    // Earlier versions called a camera never begun "skipped" and told why
    // in the brackets or in the message alone.
    std::string reason;
    if (text == kSkipped) {
        reason = message;
    } else if (const auto bracketed = Bracketed(text, kSkipped)) {
        reason = *bracketed;
    } else {
        return std::nullopt;
    }
    // Compared with the full message, not the shortened reason: "skipped (not begun after a
    // failure)" reads back as NotBegunAfterFailure, while "skipped (other model)" falls through to
    // LeftOut.
    for (const CameraResult notBegun : kNotBegun) {
        if (reason == NotBegunMessage(notBegun)) {
            return notBegun;
        }
    }
    return CameraResult::LeftOut;
}
