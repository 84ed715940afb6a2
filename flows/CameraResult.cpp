#include "flows/CameraResult.h"

namespace {

// Longer reasons stay in the message column only.
constexpr std::size_t kShortReason = 40;

constexpr char kSkipped[] = "skipped";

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
            return "interrupted";
        case CameraResult::LeftOut:
        case CameraResult::NotBegunStopped:
        case CameraResult::NotBegunInterrupted:
        case CameraResult::NotBegunAfterFailure:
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
    if (!IsSkipped(result)) {
        return word;
    }
    const std::string reason = message.empty() ? NotBegunMessage(result) : message;
    if (!reason.empty() && reason.size() < kShortReason) {
        return word + " (" + reason + ")";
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
    return result == CameraResult::LeftOut || IsNotBegun(result);
}

bool IsFailed(CameraResult result) {
    return !IsSuccess(result) && !IsSkipped(result);
}

bool IsUndone(CameraResult result) {
    return IsFailed(result) || IsNotBegun(result);
}

std::optional<CameraResult> ParseCameraResult(const std::string& text, const std::string& message) {
    for (const CameraResult plain : {CameraResult::Success, CameraResult::Error,
                                     CameraResult::Stopped, CameraResult::Interrupted}) {
        if (text == CameraResultWord(plain)) {
            return plain;
        }
    }
    const std::string skipped = kSkipped;
    if (text.rfind(skipped, 0) != 0) {
        return std::nullopt;
    }
    std::string reason;
    if (text == skipped) {
        reason = message;
    } else if (text.size() > skipped.size() + 3 && text.compare(skipped.size(), 2, " (") == 0 &&
               text.back() == ')') {
        reason = text.substr(skipped.size() + 2, text.size() - skipped.size() - 3);
    } else {
        return std::nullopt;
    }
    for (const CameraResult notBegun :
         {CameraResult::NotBegunStopped, CameraResult::NotBegunInterrupted,
          CameraResult::NotBegunAfterFailure}) {
        if (reason == NotBegunMessage(notBegun)) {
            return notBegun;
        }
    }
    return CameraResult::LeftOut;
}
