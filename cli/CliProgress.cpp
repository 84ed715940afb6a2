/*
 * Shows the progress of many cameras, either as lines redrawn in place on a terminal or as plain
 * lines with the time. Each update takes the lock, stores its text or number in the camera's row
 * and then draws or prints, so threads may report at the same time. The drawing helpers take no
 * lock themselves and rely on the caller holding it. Redrawing in place depends on the height of
 * the last frame: the cursor goes up by that many lines, so other output has to go through Line,
 * which clears the frame first.
 */
#include "cli/CliProgress.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "foundation/OutsideText.h"

namespace cli {
namespace {

// Live lines are redrawn at most this often for percentages alone.
constexpr std::chrono::milliseconds kRedrawInterval{100};

std::string TimeLeftText(std::chrono::milliseconds left) {
    // Part seconds round up and minutes round to the nearest: 1 ms gives 1 s, 89 s gives 1 min and
    // 90 s gives 2 min. Nothing left still reads as 1 s.
    const long long seconds = (left.count() + 999) / 1000;
    if (seconds < 60) {
        return "about " + std::to_string(std::max(seconds, 1LL)) + " s left";
    }
    return "about " + std::to_string((seconds + 30) / 60) + " min left";
}

}  // namespace

std::string OverallText(const FleetCounts& counts) {
    std::string text = std::to_string(counts.done) + "/" + std::to_string(counts.total) +
                       " done, " + std::to_string(counts.failed) + " failed, " +
                       std::to_string(counts.skipped) + " skipped";
    if (counts.estimatedLeft && counts.done < counts.total) {
        text += ", " + TimeLeftText(*counts.estimatedLeft);
    }
    return text;
}

ProgressBoard::ProgressBoard(std::ostream& out, std::ostream& err, BoardStyle style)
    : out_(out), err_(err), style_(std::move(style)) {}

int ProgressBoard::AddRow(const std::string& label) {
    std::scoped_lock guard(lock_);
    // The text "waiting" and the negative percentage mark a camera not yet begun; the compact view
    // tests for both, so a change here needs one there.
    rows_.push_back(Row{PlainText(label), "waiting", -1, {}, 0});
    labelWidth_ = std::max(labelWidth_, rows_.back().label.size());
    counts_.total = rows_.size();
    counts_.left = rows_.size();
    // The index serves as the handle for later calls; rows are only ever appended, so it stays
    // good.
    return static_cast<int>(rows_.size()) - 1;
}

void ProgressBoard::Start() {
    std::scoped_lock guard(lock_);
    if (style_.live) {
        Redraw(true);
    }
}

void ProgressBoard::Step(int row, const std::string& text, bool error) {
    std::scoped_lock guard(lock_);
    Row& r = rows_.at(static_cast<std::size_t>(row));
    // A camera's text is shown, never obeyed by the terminal.
    r.step = PlainText(error ? "Error: " + text : text);
    if (!style_.live) {
        if (error || style_.detail != Detail::Quiet) {
            Line(error ? err_ : out_, r.label + ": " + r.step);
        }
    } else if (error) {
        // The error is printed above the live lines, where it stays when the row moves on to its
        // next step. Line also redraws, so no further call is needed.
        Line(err_, r.label + ": " + r.step);
    } else {
        Redraw(true);
    }
}

void ProgressBoard::Percent(int row, int percent) {
    std::scoped_lock guard(lock_);
    Row& r = rows_.at(static_cast<std::size_t>(row));
    r.percent = std::clamp(percent, 0, 100);
    if (style_.live) {
        // Not forced, so it may be skipped shortly after another draw. The row keeps the number,
        // and the next draw shows it.
        Redraw(false);
    } else if (style_.detail == Detail::Verbose && r.percent / 10 > r.tenthShown) {
        r.tenthShown = r.percent / 10;
        Line(out_, r.label + ": " + std::to_string(r.percent) + "%");
    }
}

void ProgressBoard::Finish(int row, const std::string& result) {
    std::scoped_lock guard(lock_);
    Row& r = rows_.at(static_cast<std::size_t>(row));
    r.result = PlainText(result);
    if (style_.live) {
        Redraw(true);
    } else if (style_.detail != Detail::Quiet) {
        Line(out_, r.label + ": " + r.result);
    }
}

void ProgressBoard::Overall(const FleetCounts& counts) {
    std::scoped_lock guard(lock_);
    counts_ = counts;
    // The full list has no overall line, so there the counts are only kept.
    if (style_.live && Compact()) {
        Redraw(true);
    }
}

void ProgressBoard::Stop() {
    std::scoped_lock guard(lock_);
    if (style_.live) {
        // Brings out a last percentage that the redraw interval may have held back.
        Redraw(true);
    }
}

bool ProgressBoard::Compact() const {
    // The cursor rests on the line below the frame, so a list needs one line more than it has
    // rows: 23 cameras fit a terminal of 24 lines, 24 do not.
    return rows_.size() >= static_cast<std::size_t>(std::max(style_.rows, 1));
}

// Local time, to the millisecond with every detail.
std::string ProgressBoard::Stamp() const {
    const auto now = style_.now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    std::string stamp = text;
    if (style_.detail == Detail::Verbose) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(ms.count()));
        stamp += text;
    }
    return stamp + " ";
}

// A line of its own: after the time in line mode, above the live lines on a
// terminal.
void ProgressBoard::Line(std::ostream& stream, const std::string& text) {
    if (!style_.live) {
        stream << Stamp() << text << '\n' << std::flush;
        return;
    }
    if (drawn_ && height_ > 0) {
        // Moves up to the top of the frame and clears from there down. The flush comes before the
        // message because that may go to the other stream.
        out_ << "\x1b[" << height_ << "A\r\x1b[J" << std::flush;
    }
    // Without this, Redraw would move up and write over the message just printed.
    height_ = 0;
    stream << text << '\n' << std::flush;
    Redraw(true);
}

std::string ProgressBoard::Fit(std::string text) const {
    // A wrapped line would break the cursor arithmetic.
    const auto columns = static_cast<std::size_t>(std::max(style_.columns, 20));
    if (text.size() >= columns) {
        // Cut before a character, never inside one.
        std::size_t cut = columns - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) {
            --cut;
        }
        text.resize(cut);
    }
    return text;
}

std::string ProgressBoard::LiveLine(const Row& row) const {
    std::string text = row.label;
    // AddRow keeps labelWidth_ at the longest label, so the subtraction cannot wrap below zero.
    text.append(labelWidth_ - row.label.size() + 2, ' ');
    if (!row.result.empty()) {
        text.append("[").append(row.result).append("] ");
    } else if (row.percent >= 0) {
        // Padded to three digits so that the step texts line up: "[  7%]", "[ 42%]", "[100%]". A
        // result takes the place of the percentage.
        const std::string p = std::to_string(row.percent);
        text.append("[")
            .append(3 - std::min<std::size_t>(p.size(), 3), ' ')
            .append(p)
            .append("%] ");
    }
    text += row.step;
    return Fit(text);
}

void ProgressBoard::Redraw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) {
        return;
    }
    lastDraw_ = now;
    std::vector<std::string> lines;
    const bool compact = Compact();
    if (compact) {
        // Only the cameras at work, as many as fit above the overall line.
        const auto room = static_cast<std::size_t>(std::max(style_.rows - 2, 0));
        for (const Row& row : rows_) {
            const bool working = row.result.empty() && (row.step != "waiting" || row.percent >= 0);
            if (working && lines.size() < room) {
                lines.push_back(LiveLine(row));
            }
        }
        lines.push_back(Fit(OverallText(counts_)));
    } else {
        for (const Row& row : rows_) {
            lines.push_back(LiveLine(row));
        }
    }
    // The frame is put together first and written in one piece, which keeps half-drawn states off
    // the screen.
    std::string frame;
    if (drawn_ && height_ > 0) {
        frame += "\x1b[" + std::to_string(height_) + "A";
    }
    for (const std::string& line : lines) {
        frame += "\r\x1b[2K" + line + "\n";
    }
    if (compact) {
        frame += "\x1b[J";  // the lines of cameras that finished
    }
    drawn_ = true;
    // Has to equal the number of line ends written, as the next frame moves up by this many.
    height_ = lines.size();
    out_ << frame << std::flush;
}

}  // namespace cli
