#include "cli/CliProgress.h"

#include <algorithm>

namespace cli {
namespace {

// Live lines are redrawn at most this often for percentages alone.
constexpr std::chrono::milliseconds kRedrawInterval{100};

}  // namespace

ProgressBoard::ProgressBoard(std::ostream& out, bool live, int columns)
    : out_(out), live_(live), columns_(std::max(columns, 20)) {}

int ProgressBoard::AddRow(const std::string& label) {
    std::scoped_lock guard(lock_);
    rows_.push_back(Row{label, "waiting", -1, {}});
    labelWidth_ = std::max(labelWidth_, label.size());
    return static_cast<int>(rows_.size()) - 1;
}

void ProgressBoard::Start() {
    std::scoped_lock guard(lock_);
    if (live_) {
        Redraw(true);
    }
}

void ProgressBoard::Step(int row, const std::string& text, bool error) {
    std::scoped_lock guard(lock_);
    Row& r = rows_.at(static_cast<std::size_t>(row));
    r.step = error ? "Error: " + text : text;
    if (live_) {
        Redraw(true);
    } else {
        out_ << r.label << ": " << r.step << '\n' << std::flush;
    }
}

void ProgressBoard::Percent(int row, int percent) {
    std::scoped_lock guard(lock_);
    rows_.at(static_cast<std::size_t>(row)).percent = std::clamp(percent, 0, 100);
    if (live_) {
        Redraw(false);
    }
}

void ProgressBoard::Finish(int row, const std::string& result) {
    std::scoped_lock guard(lock_);
    Row& r = rows_.at(static_cast<std::size_t>(row));
    r.result = result;
    if (live_) {
        Redraw(true);
    } else {
        out_ << r.label << ": " << result << '\n' << std::flush;
    }
}

void ProgressBoard::Stop() {
    std::scoped_lock guard(lock_);
    if (live_) {
        Redraw(true);
    }
}

std::string ProgressBoard::LiveLine(const Row& row) const {
    std::string text = row.label;
    text.append(labelWidth_ - row.label.size() + 2, ' ');
    if (!row.result.empty()) {
        text.append("[").append(row.result).append("] ");
    } else if (row.percent >= 0) {
        const std::string p = std::to_string(row.percent);
        text.append("[")
            .append(3 - std::min<std::size_t>(p.size(), 3), ' ')
            .append(p)
            .append("%] ");
    }
    text += row.step;
    // A wrapped line would break the cursor arithmetic.
    if (text.size() >= static_cast<std::size_t>(columns_)) {
        text.resize(static_cast<std::size_t>(columns_) - 1);
    }
    return text;
}

void ProgressBoard::Redraw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) {
        return;
    }
    lastDraw_ = now;
    std::string frame;
    if (drawn_ && !rows_.empty()) {
        frame += "\x1b[" + std::to_string(rows_.size()) + "A";
    }
    for (const Row& row : rows_) {
        frame += "\r\x1b[2K" + LiveLine(row) + "\n";
    }
    drawn_ = true;
    out_ << frame << std::flush;
}

void CameraObserver::ShowError(const std::string& text) {
    if (text.empty()) {
        return;  // the window clears its status line; nothing to print here
    }
    lastError_ = text;
    lastStatus_ = text;
    board_.Step(row_, text, true);
}

void CameraObserver::ShowStatus(const std::string& text, StatusColour colour) {
    if (text.empty()) {
        return;
    }
    const bool error = colour == StatusColour::Red;
    if (error) {
        lastError_ = text;
    }
    lastStatus_ = text;
    board_.Step(row_, text, error);
}

void CameraObserver::SetProgress(int percent) {
    board_.Percent(row_, percent);
}

}  // namespace cli
