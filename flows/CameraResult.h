#pragma once

#include <optional>
#include <string>

// What became of one camera of a run. The texts are what reports, the record
// and the JSON lines carry, so they never change; a skipped camera's text
// adds its short reason: "skipped (other model)".
enum class CameraResult {
    Success,
    Error,
    // Stopped by the user on its way; its message says how far it got.
    Stopped,
    // Cut short: its wait or transfer did not reach its end.
    Interrupted,
    // The run was not meant for it: another model, another version, no file
    // for its model.
    LeftOut,
    // Never begun because the run ended first: after Stop, after cutting
    // short, after an image two attempts could not apply.
    NotBegunStopped,
    NotBegunInterrupted,
    NotBegunAfterFailure,
};

// The messages of cameras never begun, and the bare texts.
inline constexpr char kNotBegunStopped[] = "stopped";
inline constexpr char kNotBegunInterrupted[] = "interrupted";
inline constexpr char kNotBegunAfterFailure[] = "not begun after a failure";

// "success", "error", "stopped", "interrupted" or "skipped".
const char* CameraResultWord(CameraResult result);
// The result column: the word, and for a skipped camera its reason when
// short: "skipped (stopped)", "skipped (no file for this model)".
std::string CameraResultText(CameraResult result, const std::string& message);
// The message a camera never begun carries; empty for the other results.
const char* NotBegunMessage(CameraResult result);

bool IsSuccess(CameraResult result);
// Left out or never begun: the text begins with "skipped".
bool IsSkipped(CameraResult result);
bool IsNotBegun(CameraResult result);
// The camera was begun and did not succeed: error, stopped, interrupted.
// The totals, the window's count line and "Tick > All failed" count these.
bool IsFailed(CameraResult result);
// The camera did not get its work done: it failed, or the run ended before
// it began. --failed takes these again, and any of them fails the run.
bool IsUndone(CameraResult result);

// A result column as written by any version of the reports or the record,
// with the row's message (older reports kept a skipped camera's reason in
// the message alone); none for a text that is no result ("running", "").
std::optional<CameraResult> ParseCameraResult(const std::string& text, const std::string& message);
