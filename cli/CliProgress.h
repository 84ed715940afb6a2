#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "flows/FlowObserver.h"

namespace cli {

// What a person sees while cameras are worked on. On a terminal every camera
// has one line that is rewritten in place with its step and percentage; in a
// pipe every step becomes a line of its own. Camera threads report at once.
class ProgressBoard {
public:
    // `columns` is the terminal width (live lines are cut to it).
    ProgressBoard(std::ostream& out, bool live, int columns);

    // Rows are added before the work starts.
    int AddRow(const std::string& label);
    void Start();
    void Step(int row, const std::string& text, bool error);
    void Percent(int row, int percent);
    void Finish(int row, const std::string& result);
    // The last drawing of the live lines.
    void Stop();

private:
    struct Row {
        std::string label;
        std::string step;
        int percent = -1;
        std::string result;
    };

    std::string LiveLine(const Row& row) const;
    void Redraw(bool force);  // with the lock held

    std::ostream& out_;
    const bool live_;
    const int columns_;
    std::size_t labelWidth_ = 0;
    std::vector<Row> rows_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::mutex lock_;
};

// The observer the flows of one camera report to. It keeps the last texts for
// the summary and asks the shared stop flag whether the user interrupted.
class CameraObserver : public FlowObserver {
public:
    CameraObserver(ProgressBoard& board, int row, const std::atomic<bool>& interrupted)
        : board_(board), row_(row), interrupted_(interrupted) {}

    void ShowError(const std::string& text) override;
    void ShowStatus(const std::string& text, StatusColour colour) override;
    void SetProgress(int percent) override;
    bool Closing() const override { return interrupted_.load(); }

    // A step of the tool's own, shown like the flows' steps.
    void Step(const std::string& text) { ShowStatus(text, StatusColour::Blue); }

    // The last text shown in red, and the last text of all.
    const std::string& LastError() const { return lastError_; }
    const std::string& LastStatus() const { return lastStatus_; }

private:
    ProgressBoard& board_;
    const int row_;
    const std::atomic<bool>& interrupted_;
    std::string lastError_;
    std::string lastStatus_;
};

}  // namespace cli
