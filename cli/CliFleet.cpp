/*
 * Runs one command over many cameras: targets become a plan, the fleet engine works through it,
 * and its events become board lines, JSON lines and a report file. RunFleet leads. It calls
 * AddTargets, which searches the network when a target needs it, then RunOnEngine, whose events
 * come back through BoardEvents and RunFleet's callbacks. One index, the camera's place in the
 * plan, links board rows, events and report entries. The callbacks run on camera threads and share
 * the report state under one lock. The order matters: the report file is checked before the
 * search, and a first report is written before the engine starts.
 */
#include "cli/CliFleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/CliInput.h"
#include "cli/CliSelect.h"
#include "discovery/ArpTable.h"
#include "discovery/SetCamera.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetSearch.h"
#include "flows/FleetSteps.h"
#include "flows/Identify.h"
#include "flows/UpgradeFiles.h"
#include "foundation/AtomicFile.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/OutsideText.h"
#include "settings/Producer.h"

namespace cli {
namespace {

// Waits run `scale` times faster: a sleep takes a fraction of its time and the
// clock jumps over the rest. Time spent talking to cameras passes as it is.
class FastFlowClock : public FlowClock {
public:
    explicit FastFlowClock(double scale) : scale_(scale) {}
    TimePoint Now() override {
        // The skipped time is added to the real clock, so deadlines measured with Now agree with
        // the lengths passed to Sleep.
        const auto now = std::chrono::steady_clock::now() + skipped_;
        return std::chrono::time_point_cast<Duration>(now);
    }
    void Sleep(Duration duration) override {
        // At scale 10 a sleep of 1 s really takes 100 ms and adds 900 ms to skipped_, so Now still
        // moves on by the full second. Whatever the cast to microseconds cuts off lands in
        // skipped_ and is not lost.
        const auto real = std::chrono::duration_cast<std::chrono::microseconds>(duration / scale_);
        std::this_thread::sleep_for(real);
        skipped_ += std::chrono::duration_cast<std::chrono::microseconds>(duration) - real;
    }

private:
    double scale_;
    // Sum of the sleep time not really spent. It grows with each shortened sleep, as the scale is
    // above 1, so Now does not run backwards.
    std::chrono::microseconds skipped_{0};
};

// The fast clock is used just for scales above 1, so its division never meets zero; 1.0 and
// anything lower get the system clock.
std::unique_ptr<FlowClock> MakeClock(const Options& options) {
    if (options.timeScale > 1.0) {
        return std::make_unique<FastFlowClock>(options.timeScale);
    }
    return std::make_unique<SystemFlowClock>();
}

std::unique_ptr<KS7000Client> MakeClient(const Options& options) {
    return MakeCameraClient(69, options.timeoutMs);
}

// Search errors end a pass; the tool prints them and goes on.
class SearchObserver : public FlowObserver {
public:
    explicit SearchObserver(std::ostream& err) : err_(err) {}
    // Empty text is dropped here and in ShowStatus, as it would print a bare prefix.
    void ShowError(const std::string& text) override {
        if (!text.empty()) {
            err_ << "kestrel-cli: Error: " << PlainText(text) << '\n';
        }
    }
    void ShowStatus(const std::string& text, StatusColour) override {
        if (!text.empty()) {
            err_ << "kestrel-cli: " << PlainText(text) << '\n';
        }
    }
    void SetProgress(int) override {}

private:
    std::ostream& err_;
};

// The engine's events on the progress board, from the camera threads.
class BoardEvents : public FleetEvents {
public:
    // Keeps references, so all five arguments must outlive this object. cameras and rows run in
    // parallel: rows[i] is the board row of cameras[i].
    BoardEvents(ProgressBoard& board, const std::vector<FleetCamera>& cameras,
                const std::vector<int>& rows, const CameraFinished& finished,
                const CameraUnderWay& underWay)
        : board_(board), cameras_(cameras), rows_(rows), finished_(finished), underWay_(underWay) {}
    void Begun(std::size_t index, const CameraReport& report) override {
        // RunFleet sets begun and stepped just when there is a report file, hence the tests before
        // the calls.
        if (underWay_.begun) {
            underWay_.begun(index, report);
        }
    }
    void Status(std::size_t index, const std::string& text, StatusColour colour) override {
        if (text.empty()) {
            return;  // the window clears its status line; nothing to print here
        }
        // The callback gets the text before the prefix is cut off, because RunFleet compares it
        // with whole status texts.
        if (underWay_.stepped) {
            underWay_.stepped(index, text);
        }
        // Red marks an error, and the board is told so by a flag. A red "Error: no answer"
        // therefore reaches it as "no answer" with error true, while a text in another colour
        // keeps its words unchanged.
        const bool error = colour == StatusColour::Red;
        const std::string prefix = "Error: ";
        board_.Step(rows_[index],
                    error && text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text, error);
    }
    void Progress(std::size_t index, int percent) override {
        board_.Percent(rows_[index], percent);
    }
    void Finished(std::size_t index, const CameraReport& report) override {
        // For a camera the plan refused, the reason is put on the board as an error step before
        // the row is finished. Other cameras' messages are not added here.
        if (!report.Skipped() && report.message.size() > 0 && !cameras_[index].refused.empty()) {
            board_.Step(rows_[index], report.message, true);
        }
        board_.Finish(rows_[index], report.ResultText());
        // The board call is over before the callback takes the report lock, so that lock is not
        // held while the board works.
        if (finished_) {
            finished_(index, report);
        }
    }
    void Counts(const FleetCounts& counts) override { board_.Overall(counts); }

private:
    ProgressBoard& board_;
    const std::vector<FleetCamera>& cameras_;
    const std::vector<int>& rows_;
    const CameraFinished& finished_;
    const CameraUnderWay& underWay_;
};

}  // namespace

Search RunSearch(const Options& options, std::ostream& err) {
    Search search;
    // The temporary addresses are prepared before the search and handed back inside the result.
    // RunFleet keeps that result until it returns, so the object lives through the engine's run as
    // well.
    if (options.temporaryAddresses) {
        search.phantomIps = std::make_unique<PhantomIps>();
        search.phantomIps->Prepare();
    }
    SetCamera setCamera;
    SetCameraFinder finder(setCamera);
    SearchObserver observer(err);
    SearchLimits limits;
    limits.deadline = std::chrono::seconds(options.searchDeadlineS);
    const SearchResult found = SearchFleet(
        finder, [&options] { return MakeClient(options); }, options.parallel, observer, nullptr, {},
        limits);
    // The result is keyed by MAC address, which gives AddTargets a direct lookup for MAC targets
    // and MAC order for "all".
    for (const auto& [mac, camera] : found.cameras) {
        search.cameras.emplace(mac, FoundCamera{camera.record.IpText().c_str(), mac, camera.info});
    }
    for (const std::string& line : SearchLeftovers(found, limits.deadline, true)) {
        err << "kestrel-cli: " << PlainText(line) << '\n';
    }
    return search;
}

// Works in two passes. The first checks every target and notes whether a search is needed, so a
// bad last target throws before time is spent searching. The second adds cameras in the order the
// targets were given. A camera named twice, as by "all" and by its own MAC address, is passed to
// the plan twice.
void AddTargets(RunPlan& plan, const std::vector<std::string>& targets, const Options& options,
                std::ostream& err, Search& search) {
    bool needSearch = false;
    for (const std::string& target : targets) {
        if (target == "all" || ParseMac(target)) {
            needSearch = true;
        } else if (!IsIpv4Address(target)) {
            throw UsageError("bad target '" + EchoText(target) +
                             "': give an IPv4 address, a MAC address or all");
        } else if (const std::string refused = RefusedTarget(target, TargetSource::CommandLine);
                   !refused.empty()) {
            throw UsageError("bad target '" + target + "': " + refused + ", no camera's");
        }
    }
    // Plain IPv4 targets alone need no search; `search` then stays as the caller passed it.
    if (needSearch) {
        search = RunSearch(options, err);
    }
    const auto addFound = [&plan](const FoundCamera& found) {
        plan.AddFound(found.ip, found.mac, found.info);
    };
    for (const std::string& target : targets) {
        if (target == "all") {
            for (const auto& entry : search.cameras) {
                addFound(entry.second);
            }
        } else if (const auto mac = ParseMac(target)) {
            const auto found = search.cameras.find(*mac);
            // A MAC address the search did not find still goes into the plan, as missing, instead
            // of being dropped.
            if (found != search.cameras.end()) {
                addFound(found->second);
            } else {
                plan.AddMissing(*mac);
            }
        } else {
            // The map is keyed by MAC address, so an IP address needs a scan. With "all" and an
            // address together, a camera found at that address is added with its MAC address and
            // details; without a search the scan finds nothing and the address is added as typed.
            const auto listed =
                std::find_if(search.cameras.begin(), search.cameras.end(),
                             [&](const auto& entry) { return entry.second.ip == target; });
            if (listed != search.cameras.end()) {
                addFound(listed->second);
            } else {
                plan.AddTyped(target);
            }
        }
    }
}

// Blocks until the engine returns its reports. The factories and the event object hold references
// to the arguments, which is sound because the engine is local and ends before they do.
std::vector<CameraReport> RunOnEngine(const RunPlan& plan, const std::vector<int>& rows,
                                      const Options& options, bool learnMac, ProgressBoard& board,
                                      FleetStop& stop,
                                      const std::shared_ptr<FleetRecorder>& recorder,
                                      const CameraFinished& finished,
                                      const CameraUnderWay& underWay) {
    FleetOptions fleet;
    fleet.atOnce = options.parallel;
    fleet.learnMac = learnMac;
    fleet.makeClient = [&options] { return MakeClient(options); };
    fleet.makeClock = [&options] { return MakeClock(options); };
    fleet.recorder = recorder;
    BoardEvents events(board, plan.Cameras(), rows, finished, underWay);
    FleetEngine engine(fleet, events, stop);
    return engine.Run(plan);
}

namespace {

// A camera without an IP address must have a MAC address, as it is dereferenced unchecked.
std::string Label(const FleetCamera& camera) {
    return camera.ip.empty() ? MacText(*camera.mac) : camera.ip;
}

// The summary and the report: one row per camera. The summary shows the
// camera as it is now; the report adds what scripts need.
const std::vector<Column>& SummaryColumns() {
    using Cell = Column::Cell;
    using Shown = Column::Shown;
    // SummaryTable fills its cells by position in this order, so a column added or moved here
    // needs the same change there.
    static const std::vector<Column> columns{
        {"Mac", "mac"},
        {"Ip", "ip"},
        {"Model", "model"},
        {"Code", "code", Cell::Number, Shown::MachineOnly},
        {"Version before", "version_before", Cell::Number, Shown::MachineOnly},
        {"Version", "version", Cell::Number},
        {"Proc", "proc", Cell::Number},
        {"Net", "net", Cell::Number},
        {"Result", "result"},
        {"Message", "message"},
        {"File", "file", Cell::Text, Shown::MachineOnly},
    };
    return columns;
}

// In MAC order (cameras whose MAC address is unknown last, as given).
void SortByMac(std::vector<CameraReport>& reports) {
    // Two known addresses compare by value, a known one comes before an unknown one, and two
    // unknown ones count as equal. The stable sort then keeps unknown cameras in the order given:
    // unknown A, 02, unknown B, 01 becomes 01, 02, A, B.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const CameraReport& a, const CameraReport& b) {
                         if (a.mac && b.mac) {
                             return *a.mac < *b.mac;
                         }
                         return a.mac.has_value() && !b.mac.has_value();
                     });
}

Table SummaryTable(const std::vector<CameraReport>& reports) {
    Table table(SummaryColumns());
    for (const CameraReport& report : reports) {
        // The state after the work wins, and the state before stands in when there is none. A
        // camera upgraded from version 12 to 14 shows version_before 12 and version 14; without a
        // later state both show 12. With neither, the cells stay empty instead of showing 0.
        const std::optional<CameraInfo>& now = report.after ? report.after : report.before;
        const std::string mac = report.mac ? MacText(*report.mac) : "";
        const std::string model = now ? ModelTextForCode(static_cast<int>(now->model)) : "";
        const std::string code = now ? Number(now->model) : "";
        const std::string before = report.before ? Number(report.before->version) : "";
        const std::string version = now ? Number(now->version) : "";
        const std::string proc = now ? Number(now->sensorA) : "";
        const std::string net = now ? Number(now->sensorB) : "";
        table.Add({mac, report.ip, model, code, before, version, proc, net, report.ResultText(),
                   report.message, report.file});
    }
    return table;
}

// Takes its own copy of the reports, because sorting would otherwise disturb the caller's order.
void Summarise(std::vector<CameraReport> reports, const FleetCounts& counts, std::ostream& out) {
    SortByMac(reports);
    out << '\n';
    SummaryTable(reports).Print(out);
    out << TotalsText(counts) << '\n' << std::flush;
}

}  // namespace

namespace {

// The report: JSON when its name ends in .json, CSV headed by the keys
// otherwise. Each version is written whole to a new file beside the target
// and renamed over it, so the report is never empty or half-written, and a
// run cut off leaves the cameras done and the others "interrupted".
class ReportFile {
public:
    // The check runs in the constructor, so an unusable path throws InputError before RunFleet
    // searches or touches a camera.
    ReportFile(std::string path, bool json) : path_(std::move(path)), json_(json) { Check(); }

    // False when it could not be written; said on `err` once.
    bool Write(std::vector<CameraReport> reports) {
        // Sorts a copy: the caller's vector is indexed by the camera's place in the plan, and
        // sorting it in place would send later events to the wrong rows.
        SortByMac(reports);
        std::ostringstream text;
        const Table table = SummaryTable(reports);
        if (json_) {
            table.PrintJson(text);
        } else {
            table.PrintCsv(text, Table::CsvHeader::Keys);
        }
        return Replace(text.str());
    }

private:
    // A FIFO would block before any work and a device would take the report
    // nowhere: only a regular file or a new one, in a folder that takes one.
    void Check() {
        struct stat st {};
        // A path that does not exist yet skips this test and goes straight to the probe below.
        // lstat also sees a symbolic link whose target is gone; the open then fails with ENOENT,
        // which is not refused here either.
        if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) {
            // O_NONBLOCK lets the open of a FIFO return at once even without a writer, and
            // O_NOCTTY keeps a terminal from becoming the controlling one.
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            // Saved at once, since the calls that follow may change errno.
            const int error = errno;
            const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            if (fd >= 0) {
                ::close(fd);
            }
            // Refuses what opened but is no regular file, such as a folder, and what failed in a
            // way that points to a special file or folder. Other failures, such as a file that may
            // not be read, are left to the probe, because replacing a file does not need to read
            // it.
            if (!regular && (fd >= 0 || error == ENXIO || error == EISDIR)) {
                throw InputError("the report file " + path_ + " is not a regular file");
            }
        }
        try {
            // Passes no text; building the object shows whether a new file can be made for this
            // path.
            const AtomicFile probe(path_);
        } catch (const EAtomicFileError& e) {
            throw InputError("cannot write the report file " + path_ + ": " + e.reason());
        }
    }

    // Its mode, as a file the tool made plainly would have: the umask decides.
    bool Replace(const std::string& text) const {
        try {
            AtomicFile::Replace(path_, text);
            return true;
        } catch (const EAtomicFileError&) {
            return false;
        }
    }

    std::string path_;
    bool json_;
};

}  // namespace

// One line of JSON, told apart from the camera lines by its "summary" key. The values are all
// numbers or true, so nothing needs escaping.
std::string SummaryJson(const FleetCounts& counts) {
    return "{\"summary\": true, \"total\": " + std::to_string(counts.total) +
           ", \"succeeded\": " + std::to_string(counts.succeeded) +
           ", \"failed\": " + std::to_string(counts.failed) +
           ", \"skipped\": " + std::to_string(counts.skipped) +
           ", \"elapsed_ms\": " + std::to_string(counts.elapsed.count()) + "}";
}

BoardStyle StyleFor(const Options& options, const Terminal& terminal) {
    BoardStyle style;
    // JSON and quiet win over verbose when both are given.
    style.detail = options.json || options.quiet ? Detail::Quiet
                   : options.verbose             ? Detail::Verbose
                                                 : Detail::Normal;
    // Every step with its time needs lines that stay.
    style.live = terminal.live && style.detail == Detail::Normal;
    style.columns = terminal.columns;
    style.rows = terminal.rows;
    return style;
}

// Throws for bad targets or an unusable report file before the engine starts; otherwise returns
// the exit status. The caller's plan is filled here and must stay unchanged while the engine runs.
int RunFleet(const Context& c, const std::vector<std::string>& operands, bool learnMac,
             RunPlan& plan) {
    // A picture written to standard output leaves it to the picture alone.
    const bool pictureOut = c.options.command == "picture" && c.options.output == "-";
    std::ostream& text = pictureOut ? c.err : c.out;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> targets;
    if (!c.options.fromReport.empty()) {
        // The earlier report is read before the first writeReport, so the same file may serve as
        // source and as new report. Its targets come before the operands.
        targets = ReportTargets(c.options.fromReport, c.options.failedOnly);
    }
    targets.insert(targets.end(), operands.begin(), operands.end());
    std::optional<ReportFile> report;
    if (!c.options.report.empty()) {
        report.emplace(c.options.report, EndsWithIgnoringCase(c.options.report, ".json"));
    }
    bool reportFailed = false;
    // Takes no lock itself: the callbacks hold reportLock when they call it, and the other calls
    // come before the engine starts or after it returns. After one failed write no more are tried,
    // and the run ends with kExitCameraFailed.
    const auto writeReport = [&](const std::vector<CameraReport>& reports) {
        if (report && !reportFailed && !report->Write(reports)) {
            reportFailed = true;
            c.err << "kestrel-cli: cannot write the report file " << PlainText(c.options.report)
                  << '\n';
        }
    };
    if (targets.empty()) {
        // Nothing failed last time: nothing to do again.
        c.err << "kestrel-cli: no " << (c.options.failedOnly ? "failed " : "")
              << "cameras in the report " << PlainText(c.options.fromReport) << '\n';
        writeReport({});
        if (c.options.json) {
            c.out << SummaryJson(CountReports({}, {})) << '\n' << std::flush;
        }
        return kExitSuccess;
    }
    Search search;
    AddTargets(plan, targets, c.options, c.err, search);
    // Targets were given but led to no camera, so this is a failure, unlike the empty target list
    // above. The report is still replaced by one without rows, and the JSON summary shows zeros.
    if (plan.Cameras().empty()) {
        c.err << "kestrel-cli: no cameras found\n";
        writeReport({});
        if (c.options.json) {
            c.out << SummaryJson(CountReports({}, {})) << '\n' << std::flush;
        }
        return kExitCameraFailed;
    }
    const Selection selection = SelectionOf(c.options);
    if (selection.Active()) {
        // The rule holds its own copy of the selection, because the plan belongs to the caller and
        // outlives this function's locals.
        plan.Select([selection](const CameraInfo& info) {
            return selection.Reason(info.model, info.version);
        });
    }
    plan.Prepare();
    const std::vector<FleetCamera>& cameras = plan.Cameras();
    BoardStyle style = StyleFor(c.options, c.terminal);
    // Whether lines can be redrawn was determined for standard output, but here the board writes
    // to the error stream.
    style.live = style.live && !pictureOut;
    ProgressBoard board(text, c.err, style);
    std::vector<int> rows;
    for (const FleetCamera& camera : cameras) {
        rows.push_back(board.AddRow(Label(camera)));
    }
    // Until a camera ends, the report counts it as interrupted: that is what
    // it is should the run end here.
    std::vector<CameraReport> sofar;
    for (const FleetCamera& camera : cameras) {
        CameraReport pending = ReportBefore(camera);
        if (!camera.skipped.empty()) {
            pending.result = CameraResult::LeftOut;
            pending.message = camera.skipped;
        } else if (!camera.refused.empty()) {
            pending.message = camera.refused;
        } else {
            pending.result = CameraResult::Interrupted;
            pending.message = "the run ended before this camera did";
        }
        sofar.push_back(std::move(pending));
    }
    // Written before any camera begins, so even a run cut off at once leaves a row for each
    // camera.
    writeReport(sofar);
    std::mutex reportLock;
    // Each camera's line is out as soon as it ends.
    const CameraFinished finished = [&](std::size_t index, const CameraReport& camera) {
        // Cameras end on several threads; the lock covers the report state, the file and the JSON
        // line, so lines do not mix. They come out in the order cameras finish, not in MAC order.
        std::scoped_lock guard(reportLock);
        sofar[index] = camera;
        writeReport(sofar);
        if (c.options.json) {
            SummaryTable({sofar[index]}).PrintJsonLines(c.out);
        }
    };
    // A run cut off leaves each camera at work in the report as it was known
    // then: its MAC address and how far its words got.
    CameraUnderWay underWay;
    if (report) {
        underWay.begun = [&](std::size_t index, const CameraReport& camera) {
            std::scoped_lock guard(reportLock);
            // Just the address and the earlier state are taken over; the result stays as
            // interrupted until the camera finishes.
            sofar[index].mac = camera.mac;
            sofar[index].before = camera.before;
            writeReport(sofar);
        };
        underWay.stepped = [&](std::size_t index, const std::string& step) {
            // Two steps change what an interruption would mean. Once writing begins the row says
            // it was cut off while writing; once verifying begins, that it was cut off after the
            // restart. Any other step gives a null pointer and leaves the row alone.
            const char* reached = step == kFirmwareWritingText     ? kInterruptedWhileWriting
                                  : step == kFirmwareVerifyingText ? kInterruptedAfterRestart
                                                                   : nullptr;
            std::scoped_lock guard(reportLock);
            // A repeated status text does not write the file again.
            if (reached != nullptr && sofar[index].message != reached) {
                sofar[index].message = reached;
                sofar[index].result = reached == kInterruptedAfterRestart
                                          ? CameraResult::InterruptedAfterRestart
                                          : CameraResult::Interrupted;
                writeReport(sofar);
            }
        };
    }
    board.Start();
    // Without a report or JSON an empty callback is passed. It is a temporary, but it lives until
    // RunOnEngine has returned, and BoardEvents does not outlast that call.
    const std::vector<CameraReport> reports =
        RunOnEngine(plan, rows, c.options, learnMac, board, c.stop, c.recorder,
                    report || c.options.json ? finished : CameraFinished{}, underWay);
    // The board is stopped before the summary, which goes to the same stream.
    board.Stop();
    // The engine's final reports replace the state gathered from events.
    writeReport(reports);
    // The time runs from the start of RunFleet and so includes the search.
    const FleetCounts counts =
        CountReports(reports, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started));
    if (c.options.json) {
        c.out << SummaryJson(counts) << '\n' << std::flush;
    } else {
        Summarise(reports, counts, text);
    }
    // Cameras left out because no file fits their model do not count as deselected. If two of
    // three were deselected and one had no file, 2 differs from 3 and the message stays away.
    const auto selectedOut =
        std::count_if(reports.begin(), reports.end(), [](const CameraReport& camera) {
            return camera.result == CameraResult::LeftOut && camera.message != kNoFileForModel;
        });
    if (selectedOut == static_cast<std::ptrdiff_t>(reports.size())) {
        c.err << "kestrel-cli: no camera selected; " << selectedOut
              << (selectedOut == 1 ? " camera" : " cameras") << " skipped\n";
    }
    // Comes before the normal status, so a report that could not be written gives 1 even if all
    // cameras succeeded or the user stopped the run.
    if (reportFailed) {
        return kExitCameraFailed;
    }
    return RunExitStatus(reports, c.stop);
}

int RunExitStatus(const std::vector<CameraReport>& reports, const FleetStop& stop) {
    // Takes a plain function pointer, so a rule passed as a lambda must not capture anything.
    const auto any = [&reports](bool (*rule)(CameraResult)) {
        return std::any_of(reports.begin(), reports.end(),
                           [rule](const CameraReport& camera) { return rule(camera.result); });
    };
    const auto byStop = [](CameraResult result) {
        return result == CameraResult::Stopped || result == CameraResult::Interrupted ||
               result == CameraResult::InterruptedAfterRestart ||
               result == CameraResult::NotBegunStopped ||
               result == CameraResult::NotBegunInterrupted;
    };
    // Needs both a stop and a camera it affected. A stop that came after all cameras had succeeded
    // still gives 0, while a stopped camera beside a failed one gives 130, not 1.
    if (stop.Stopping() && any(byStop)) {
        return kExitStopped;
    }
    return any(IsFailed) ? kExitCameraFailed : kExitSuccess;
}

std::string PlanErrorText(const RunPlanError& error, const std::string& command) {
    using Fault = RunPlanError::Fault;
    const std::string& file = error.File();
    switch (error.Which()) {
        case Fault::FileName:
            // The hardware command names the hardware prefix; every other command gets the
            // firmware one.
            return error.Reason() + ": the name of " + file + " must begin with \"" +
                   UpgradeFilePrefix(command == "hardware" ? UpgradeFileKind::Hardware
                                                           : UpgradeFileKind::Firmware) +
                   "\"";
        case Fault::FileContent:
            // Of a folder's many files, or the one state file, the user has
            // to know which one to mend.
            if (command == "state load" ||
                (error.OfFolder() && error.Reason().find(file) == std::string::npos)) {
                // The file is added in brackets when the reason does not name it: "bad length" for
                // a.bin in a folder becomes "bad length (a.bin)". For "state load" it is added
                // without that test.
                return error.Reason() + " (" + file + ")";
            }
            return error.Reason();
        case Fault::Unreadable:
        case Fault::Folder:
        case Fault::Targets:
            break;
    }
    return error.Reason();
}

}  // namespace cli
