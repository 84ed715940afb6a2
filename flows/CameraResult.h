#pragma once

#include <optional>
#include <string>

// What became of one camera of a run. The texts are what reports, the record
// and the JSON lines carry; a skipped camera's text adds its short reason:
// "skipped (other model)", and a camera never begun says why: "not started
// (stopped)". Texts of earlier versions still read back.
enum class CameraResult {
    Success,
    Error,
    // Stopped by the user on its way; its message says how far it got.
    Stopped,
    // Cut short: its wait or transfer did not reach its end.
    Interrupted,
    // Cut short after every firmware word and the restart command were
    // sent: it may run either firmware.
    InterruptedAfterRestart,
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

// "success", "error", "stopped", "interrupted", "skipped" or "not started".
const char* CameraResultWord(CameraResult result);
// The result column: the word, and for a skipped camera its reason when
// short: "skipped (no file for this model)"; for a camera never begun why:
// "not started (stopped)".
std::string CameraResultText(CameraResult result, const std::string& message);
// The message a camera never begun carries; empty for the other results.
const char* NotBegunMessage(CameraResult result);

bool IsSuccess(CameraResult result);
// Left out by the run's own choice: another model, no file for its model.
bool IsSkipped(CameraResult result);
// Never begun because the run ended first.
bool IsNotBegun(CameraResult result);
// The camera did not get the work it was meant for: an error, stopped or
// cut short on its way, or never begun because the run ended first. The one
// rule of the window and kestrel-cli: the totals, the count line, "Tick >
// All failed", --failed and the exit status all go by it.
bool IsFailed(CameraResult result);

// A result column as written by any version of the reports or the record,
// with the row's message (older reports kept a skipped camera's reason in
// the message alone); none for a text that is no result ("running", "").
std::optional<CameraResult> ParseCameraResult(const std::string& text, const std::string& message);
