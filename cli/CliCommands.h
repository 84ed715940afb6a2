#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class FleetStop;

// kestrel-cli: the window's search, identification, upgrades and register
// state for scripts, with the per-camera work of several cameras at once.
namespace cli {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitCameraFailed = 1;  // a camera failed, or none was found
inline constexpr int kExitUsage = 2;         // bad arguments or an unreadable file
inline constexpr int kExitStopped = 130;  // the user stopped cameras, or kept them from beginning

struct Options {
    // "find", "identify", "firmware", "hardware", "state save", "state load",
    // "picture", "history", "inventory"; empty for the tool's own help; "state" for the help of
    // both state commands.
    std::string command;
    std::vector<std::string> operands;
    bool help = false;
    bool version = false;
    bool json = false;
    bool csv = false;
    bool temporaryAddresses = false;
    unsigned parallel = 1;
    std::string report;
    std::string dir;
    std::string output;  // picture: -o FILE
    bool fullPicture = false;
    unsigned timeoutMs = 1000;
    // A search ends after this many seconds with what it found.
    unsigned searchDeadlineS = 60;
    // Waits of the flows pass this many times faster (labs of virtual cameras).
    double timeScale = 1.0;
    // The record: a PostgreSQL URL or a file; empty: the local record.
    std::string database;
    // history: one camera's results, runs since a day or time.
    std::string mac;
    std::string since;
    // inventory and the fleet commands: cameras of these models (codes or
    // names), below a version, or on exactly one version.
    std::vector<std::string> models;
    std::optional<unsigned> below;
    std::optional<unsigned> atVersion;
    // The fleet commands: targets from an earlier report, with failedOnly
    // only the cameras that did not succeed there.
    std::string fromReport;
    bool failedOnly = false;
    // Only the summary and errors; or every step with a time stamp.
    bool quiet = false;
    bool verbose = false;
};

// Bad arguments; `command` names the command whose help explains them (empty:
// the tool's own help).
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& text, std::string command = {})
        : std::runtime_error(text), command_(std::move(command)) {}
    const std::string& command() const { return command_; }

private:
    std::string command_;
};

// `args` without the program name. Throws UsageError.
Options ParseArguments(const std::vector<std::string>& args);
// The help of one command ("state" for both state commands), or of the tool
// for an empty or unknown command.
std::string HelpText(const std::string& command);

struct Terminal {
    bool live = false;  // stdout is a terminal that can redraw lines
    int columns = 80;
    int rows = 24;
};

// Writes a picture to `path` through a temporary file beside it, renamed into
// place; a failed write leaves neither. Throws std::runtime_error.
void WritePictureFile(const std::string& path, const std::vector<std::uint8_t>& jpeg);

// Runs one command; returns the exit status. A Stop of `stop` begins no
// further camera and lets the cameras at work reach a safe point; cutting
// short also ends their waits.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Terminal& terminal, FleetStop& stop);

}  // namespace cli
