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
#include "flows/RunPlan.h"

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

// The commands, as the command list names them.
int RunFind(const Context& c);
int RunIdentify(const Context& c);
int RunFirmware(const Context& c);
int RunHardware(const Context& c);
int RunStateSave(const Context& c);
int RunStateLoad(const Context& c);
int RunPicture(const Context& c);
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

// The cameras the targets name (addresses, MAC addresses, "all") into the
// plan, each once. A search is made into `search` when a target needs one.
// Throws UsageError for a target that is none of these.
void AddTargets(RunPlan& plan, const std::vector<std::string>& targets, const Options& options,
                std::ostream& err, Search& search);

// Runs the plan on the fleet engine, up to `parallel` cameras at once, each
// with a client and a clock of its own; `rows` are the cameras' rows on the
// board. A typed camera is identified first, as the window adds a typed
// address (its MAC address from a picture when `learnMac`). `finished` hears
// of each camera as it ends, from the camera's thread. Returns the reports in
// the plan's order.
using CameraFinished = std::function<void(std::size_t index, const CameraReport& report)>;
// `begun` hears of each camera known before its step, `stepped` of each step
// it shows (both from the camera's thread).
struct CameraUnderWay {
    CameraFinished begun;
    std::function<void(std::size_t index, const std::string& step)> stepped;
};
std::vector<CameraReport> RunOnEngine(const RunPlan& plan, const std::vector<int>& rows,
                                      const Options& options, bool learnMac, ProgressBoard& board,
                                      FleetStop& stop,
                                      const std::shared_ptr<FleetRecorder>& recorder = nullptr,
                                      const CameraFinished& finished = {},
                                      const CameraUnderWay& underWay = {});

// The JSON line that closes a run:
// {"summary": true, "total": N, "succeeded": S, "failed": F, "skipped": K, "elapsed_ms": T}.
std::string SummaryJson(const FleetCounts& counts);
// How much the board shows for the options on this terminal.
BoardStyle StyleFor(const Options& options, const Terminal& terminal);

// The common part of the fleet commands, on a plan that knows its work: the
// targets of --from-report added to `targets`, the report file opened before
// any camera is touched, the targets resolved into the plan, the selection
// made and the plan prepared, the work run and summed up. Returns the exit
// status: 0 when no camera was left undone.
int RunFleet(const Context& c, const std::vector<std::string>& operands, bool learnMac,
             RunPlan& plan);

// The exit status of a run that ended with `reports`: 130 when the user's
// Stop (Ctrl-C) stopped, cut short or kept from beginning any camera; a run
// whose every camera finished anyway ends as without Stop: 1 when a camera
// was left undone, 0 otherwise.
int RunExitStatus(const std::vector<CameraReport>& reports, const FleetStop& stop);

// A check of the plan in the tool's words.
std::string PlanErrorText(const RunPlanError& error, const std::string& command);

}  // namespace cli
