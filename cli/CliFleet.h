#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/KS7000Client.h"
#include "cli/CliCommands.h"
#include "cli/CliFormat.h"
#include "cli/CliProgress.h"
#include "discovery/PhantomIps.h"
#include "flows/FleetEngine.h"
#include "flows/FleetRecord.h"
#include "flows/FlowClock.h"

// The fleet runner of the command-line tool: the search, the targets of a
// command, the work on several cameras at once, the summary and the report.
namespace cli {

using CameraInfo = KS7000ClientInherit1::Camera;

// Raised for unreadable or unfit input files: the tool ends with kExitUsage.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a command works with.
struct Context {
    const Options& options;
    std::ostream& out;
    std::ostream& err;
    const Terminal& terminal;
    FleetStop& stop;
    // Where runs are recorded; none when the record cannot be used.
    std::shared_ptr<FleetRecorder> recorder;
    std::shared_ptr<kestrel::record::Record> record;
};

int RunHistory(const Context& c);
int RunInventory(const Context& c);

struct FoundCamera {
    std::string ip;
    Mac mac{};
    CameraInfo info;
};

// What a search found, in MAC order; the first identification of a camera stays.
struct Search {
    std::map<Mac, FoundCamera> cameras;
    // Temporary adapter addresses live as long as the command works.
    std::unique_ptr<PhantomIps> phantomIps;
};

// The search passes of the window, each camera found identified at once.
// Errors of a pass are printed to `err` and the search goes on.
Search RunSearch(const Options& options, std::ostream& err);

// One camera of a fleet command and what became of it.
struct Job {
    std::string ip;
    std::optional<Mac> mac;
    std::optional<CameraInfo> before;
    std::optional<CameraInfo> after;
    bool typed = false;  // given by address and not found by a search: identified first
    bool done = false;   // decided before any work (not found)
    // Left out by the selection before any work, with this reason.
    std::string skipped;
    int row = -1;
    std::string result = "error";
    std::string message;
    std::string file;
    // Skipped by the selection or for want of a file: no failure.
    bool leftOut = false;
};

// The cameras the targets name (addresses, MAC addresses, "all"), each once.
// A search is made into `search` when a target needs one. Throws UsageError
// for a target that is none of these.
std::vector<Job> ResolveTargets(const std::vector<std::string>& targets, const Options& options,
                                std::ostream& err, Search& search);

// Runs `step` for every job on the fleet engine, up to `parallel` cameras at
// once, each with a client and a clock of its own. A typed camera is
// identified first, as the window adds a typed address (its MAC address from
// a picture when `learnMac`). A failure of the step becomes the job's error.
// `finished` hears of each camera as it ends, from the camera's thread.
using JobFinished = std::function<void(std::size_t index, const CameraReport& report)>;
void RunJobs(std::vector<Job>& jobs, const Options& options, bool learnMac, ProgressBoard& board,
             FleetStop& stop, const CameraStep& step,
             const std::shared_ptr<FleetRecorder>& recorder = nullptr,
             const JobFinished& finished = {});
// What a camera's report tells of its job.
void Apply(Job& job, const CameraReport& report);

// The counts of jobs that ended, and the JSON line that closes a run:
// {"summary": true, "total": N, "succeeded": S, "failed": F, "skipped": K, "elapsed_ms": T}.
FleetCounts CountJobs(const std::vector<Job>& jobs, std::chrono::milliseconds elapsed);
std::string SummaryJson(const FleetCounts& counts);
// How much the board shows for the options on this terminal.
BoardStyle StyleFor(const Options& options, const Terminal& terminal);

// The common part of the fleet commands: the targets of --from-report added
// to `targets`, the report file opened before any camera is touched, the
// targets resolved, the selection made and the jobs given to `check`, the
// work run and summed up. Returns the exit status: 0 when every camera
// selected succeeded.
int RunFleet(const Context& c, const std::vector<std::string>& operands, bool learnMac,
             const CameraStep& step, const std::function<void(std::vector<Job>&)>& check = {});

}  // namespace cli
