#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "flows/FleetEngine.h"

namespace cli {

// How much a run tells while it goes: errors only, every step, or every step
// with percentages and times to the millisecond.
enum class Detail { Quiet, Normal, Verbose };

struct BoardStyle {
    // Lines rewritten in place on a terminal; otherwise a line per step.
    bool live = false;
    int columns = 80;  // live lines are cut to it
    // A live fleet of at least this many cameras shows only the cameras at
    // work and one overall line: the others would scroll off and could not be
    // redrawn.
    int rows = 24;
    Detail detail = Detail::Normal;
    // Where line mode's time stamps come from.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

// "37/200 done, 2 failed, 1 skipped, about 4 min left"; without an estimate
// the time left is left out.
std::string OverallText(const FleetCounts& counts);

// What a person sees while cameras are worked on. On a terminal every camera
// has one line that is rewritten in place with its step and percentage; in a
// pipe every step becomes a line of its own, after the local time. Errors go
// to `err` (on a terminal above the live lines), the rest to `out`. Camera
// threads report at once.
class ProgressBoard {
public:
    ProgressBoard(std::ostream& out, std::ostream& err, BoardStyle style);

    // Rows are added before the work starts.
    int AddRow(const std::string& label);
    void Start();
    void Step(int row, const std::string& text, bool error);
    void Percent(int row, int percent);
    void Finish(int row, const std::string& result);
    // The counts of the whole run, for the overall line.
    void Overall(const FleetCounts& counts);
    // The last drawing of the live lines.
    void Stop();

private:
    struct Row {
        std::string label;
        std::string step;
        int percent = -1;
        std::string result;
        int tenthShown = -1;  // line mode: the last tenth of the way shown
    };

    bool Compact() const;
    std::string Stamp() const;
    std::string LiveLine(const Row& row) const;
    std::string Fit(std::string text) const;
    void Line(std::ostream& stream, const std::string& text);  // with the lock held
    void Redraw(bool force);                                   // with the lock held

    std::ostream& out_;
    std::ostream& err_;
    const BoardStyle style_;
    std::size_t labelWidth_ = 0;
    std::vector<Row> rows_;
    FleetCounts counts_;
    bool drawn_ = false;
    std::size_t height_ = 0;  // live lines on the screen now
    std::chrono::steady_clock::time_point lastDraw_{};
    std::mutex lock_;
};

}  // namespace cli
