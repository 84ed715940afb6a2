#pragma once

#include <string>

enum class StatusColour { Blue, Red };

// What a flow reports while it works on cameras, and the one question it asks:
// whether the user is closing the program. The window shows the reports in its
// status line and progress display; the command-line tool prints them.
class FlowObserver {
public:
    virtual ~FlowObserver() = default;

    // Red, prefixed "Error: "; an empty text clears the status line.
    virtual void ShowError(const std::string& text) = 0;
    // The text as it stands, in the given colour.
    virtual void ShowStatus(const std::string& text, StatusColour colour) = 0;
    virtual void SetProgress(int percent) = 0;
    // Lets the user interface catch up between steps.
    virtual void ProcessMessages() {}
    virtual bool Closing() const { return false; }
    // The user asked the run to stop: the flow ends at its next safe point.
    virtual bool Stopping() const { return Closing(); }
};
