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
#include "flows/CameraSearch.h"
#include "flows/FleetSteps.h"
#include "flows/Identify.h"
#include "flows/UpgradeFiles.h"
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
        const auto now = std::chrono::steady_clock::now() + skipped_;
        return std::chrono::time_point_cast<Duration>(now);
    }
    void Sleep(Duration duration) override {
        const auto real = std::chrono::duration_cast<std::chrono::microseconds>(duration / scale_);
        std::this_thread::sleep_for(real);
        skipped_ += std::chrono::duration_cast<std::chrono::microseconds>(duration) - real;
    }

private:
    double scale_;
    std::chrono::microseconds skipped_{0};
};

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
    BoardEvents(ProgressBoard& board, const std::vector<Job>& jobs, const JobFinished& finished)
        : board_(board), jobs_(jobs), finished_(finished) {}
    void Status(std::size_t index, const std::string& text, StatusColour colour) override {
        if (text.empty()) {
            return;  // the window clears its status line; nothing to print here
        }
        const bool error = colour == StatusColour::Red;
        const std::string prefix = "Error: ";
        board_.Step(jobs_[index].row,
                    error && text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text, error);
    }
    void Progress(std::size_t index, int percent) override {
        board_.Percent(jobs_[index].row, percent);
    }
    void Finished(std::size_t index, const CameraReport& report) override {
        if (!report.Skipped() && report.message.size() > 0 && jobs_[index].done) {
            board_.Step(jobs_[index].row, report.message, true);
        }
        board_.Finish(jobs_[index].row, report.ResultText());
        if (finished_) {
            finished_(index, report);
        }
    }
    void Counts(const FleetCounts& counts) override { board_.Overall(counts); }

private:
    ProgressBoard& board_;
    const std::vector<Job>& jobs_;
    const JobFinished& finished_;
};

}  // namespace

Search RunSearch(const Options& options, std::ostream& err) {
    Search search;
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
    for (const auto& [mac, camera] : found.cameras) {
        search.cameras.emplace(mac, FoundCamera{camera.record.IpText().c_str(), mac, camera.info});
    }
    for (const auto& [mac, ip] : found.silent) {
        err << "kestrel-cli: " << MacText(mac) << " at " << ip
            << " answered the search but not its identification\n";
    }
    for (const auto& [ip, count] : found.sameAddress) {
        err << "kestrel-cli: " << count << (count == 1 ? " further reply" : " further replies")
            << " for " << ip << " not identified: one camera per address\n";
    }
    if (const std::string skipped = SkippedText(found, limits.deadline); !skipped.empty()) {
        err << "kestrel-cli: " << PlainText(skipped) << "\n";
    }
    return search;
}

std::vector<Job> ResolveTargets(const std::vector<std::string>& targets, const Options& options,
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
    if (needSearch) {
        search = RunSearch(options, err);
    }
    const auto fromSearch = [](const FoundCamera& found) {
        Job job;
        job.ip = found.ip;
        job.mac = found.mac;
        job.before = found.info;
        return job;
    };
    std::vector<Job> jobs;
    for (const std::string& target : targets) {
        if (target == "all") {
            for (const auto& entry : search.cameras) {
                jobs.push_back(fromSearch(entry.second));
            }
        } else if (const auto mac = ParseMac(target)) {
            const auto found = search.cameras.find(*mac);
            if (found != search.cameras.end()) {
                jobs.push_back(fromSearch(found->second));
            } else {
                Job job;
                job.mac = *mac;
                job.done = true;
                job.message = "camera not found";
                jobs.push_back(job);
            }
        } else {
            const auto listed =
                std::find_if(search.cameras.begin(), search.cameras.end(),
                             [&](const auto& entry) { return entry.second.ip == target; });
            if (listed != search.cameras.end()) {
                jobs.push_back(fromSearch(listed->second));
            } else {
                Job job;
                job.ip = target;
                job.typed = true;
                jobs.push_back(job);
            }
        }
    }
    // A camera named twice is worked on once.
    std::vector<Job> unique;
    for (Job& job : jobs) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Job& u) {
            return (!job.ip.empty() && u.ip == job.ip) ||
                   (job.ip.empty() && u.mac && job.mac && *u.mac == *job.mac);
        });
        if (!seen) {
            unique.push_back(std::move(job));
        }
    }
    return unique;
}

void RunJobs(std::vector<Job>& jobs, const Options& options, bool learnMac, ProgressBoard& board,
             FleetStop& stop, const CameraStep& step,
             const std::shared_ptr<FleetRecorder>& recorder, const JobFinished& finished) {
    std::vector<FleetCamera> cameras;
    for (const Job& job : jobs) {
        FleetCamera camera;
        camera.ip = job.ip;
        camera.mac = job.mac;
        camera.before = job.before;
        camera.typed = job.typed;
        if (job.done) {
            camera.refused = job.message;
        }
        camera.skipped = job.skipped;
        cameras.push_back(camera);
    }
    FleetOptions fleet;
    fleet.atOnce = options.parallel;
    fleet.learnMac = learnMac;
    fleet.makeClient = [&options] { return MakeClient(options); };
    fleet.makeClock = [&options] { return MakeClock(options); };
    fleet.recorder = recorder;
    fleet.kind = options.command;
    BoardEvents events(board, jobs, finished);
    FleetEngine engine(fleet, events, stop);
    const std::vector<CameraReport> reports = engine.Run(cameras, step);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Apply(jobs[i], reports[i]);
    }
}

void Apply(Job& job, const CameraReport& report) {
    job.result = report.result;
    job.message = report.message;
    job.leftOut = report.leftOut;
    if (report.mac) {
        job.mac = report.mac;
    }
    job.before = report.before;
    if (report.after) {
        job.after = report.after;
    }
    if (!report.file.empty()) {
        job.file = report.file;
    }
}

namespace {

// "skipped (other model)": the result with a skipped camera's short reason.
std::string ResultText(const Job& job) {
    CameraReport report;
    report.result = job.result;
    report.message = job.message;
    return report.ResultText();
}

std::string Label(const Job& job) {
    return job.ip.empty() ? MacText(*job.mac) : job.ip;
}

// The summary and the report: one row per camera. The summary shows the
// camera as it is now; the report adds what scripts need.
const std::vector<Column>& SummaryColumns() {
    using Cell = Column::Cell;
    using Shown = Column::Shown;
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
void SortByMac(std::vector<Job>& jobs) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        if (a.mac && b.mac) {
            return *a.mac < *b.mac;
        }
        return a.mac.has_value() && !b.mac.has_value();
    });
}

Table SummaryTable(const std::vector<Job>& jobs) {
    Table table(SummaryColumns());
    for (const Job& job : jobs) {
        const std::optional<CameraInfo>& now = job.after ? job.after : job.before;
        const std::string mac = job.mac ? MacText(*job.mac) : "";
        const std::string model = now ? ModelTextForCode(static_cast<int>(now->model)) : "";
        const std::string code = now ? Number(now->model) : "";
        const std::string before = job.before ? Number(job.before->version) : "";
        const std::string version = now ? Number(now->version) : "";
        const std::string proc = now ? Number(now->sensorA) : "";
        const std::string net = now ? Number(now->sensorB) : "";
        table.Add({mac, job.ip, model, code, before, version, proc, net, ResultText(job),
                   job.message, job.file});
    }
    return table;
}

void Summarise(std::vector<Job>& jobs, const FleetCounts& counts, std::ostream& out) {
    SortByMac(jobs);
    out << '\n';
    SummaryTable(jobs).Print(out);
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
    ReportFile(std::string path, bool json) : path_(std::move(path)), json_(json) { Check(); }

    // False when it could not be written; said on `err` once.
    bool Write(std::vector<Job> jobs) {
        SortByMac(jobs);
        std::ostringstream text;
        const Table table = SummaryTable(jobs);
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
        if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            const int error = errno;
            const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            if (fd >= 0) {
                ::close(fd);
            }
            if (!regular && (fd >= 0 || error == ENXIO || error == EISDIR)) {
                throw InputError("the report file " + path_ + " is not a regular file");
            }
        }
        std::string temp;
        const int fd = MakeTemporary(temp);
        if (fd < 0) {
            throw InputError("cannot write the report file " + path_);
        }
        ::close(fd);
        ::unlink(temp.c_str());
    }

    // A new file beside the target, made with O_EXCL under a name of its own.
    int MakeTemporary(std::string& temp) const {
        const std::filesystem::path target(path_);
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        temp = name.data();
        if (fd >= 0) {
            // As a file the tool made plainly would be: the umask decides.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd, 0666 & ~mask);
        }
        return fd;
    }

    bool Replace(const std::string& text) {
        std::string temp;
        const int fd = MakeTemporary(temp);
        bool ok = fd >= 0;
        for (std::size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0) {
            ok = ::close(fd) == 0 && ok;
        }
        ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
        if (!ok && fd >= 0) {
            ::unlink(temp.c_str());
        }
        return ok;
    }

    std::string path_;
    bool json_;
};

}  // namespace

FleetCounts CountJobs(const std::vector<Job>& jobs, std::chrono::milliseconds elapsed) {
    FleetCounts counts;
    counts.total = jobs.size();
    counts.done = jobs.size();
    counts.elapsed = elapsed;
    for (const Job& job : jobs) {
        if (job.result == kResultSuccess) {
            ++counts.succeeded;
        } else if (job.result.rfind(kResultSkipped, 0) == 0) {
            ++counts.skipped;
        } else {
            ++counts.failed;
        }
    }
    return counts;
}

std::string SummaryJson(const FleetCounts& counts) {
    return "{\"summary\": true, \"total\": " + std::to_string(counts.total) +
           ", \"succeeded\": " + std::to_string(counts.succeeded) +
           ", \"failed\": " + std::to_string(counts.failed) +
           ", \"skipped\": " + std::to_string(counts.skipped) +
           ", \"elapsed_ms\": " + std::to_string(counts.elapsed.count()) + "}";
}

BoardStyle StyleFor(const Options& options, const Terminal& terminal) {
    BoardStyle style;
    style.detail = options.json || options.quiet ? Detail::Quiet
                   : options.verbose             ? Detail::Verbose
                                                 : Detail::Normal;
    // Every step with its time needs lines that stay.
    style.live = terminal.live && style.detail == Detail::Normal;
    style.columns = terminal.columns;
    style.rows = terminal.rows;
    return style;
}

int RunFleet(const Context& c, const std::vector<std::string>& operands, bool learnMac,
             const CameraStep& workStep, const std::function<void(std::vector<Job>&)>& check) {
    // A picture written to standard output leaves it to the picture alone.
    const bool pictureOut = c.options.command == "picture" && c.options.output == "-";
    std::ostream& text = pictureOut ? c.err : c.out;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> targets;
    if (!c.options.fromReport.empty()) {
        targets = ReportTargets(c.options.fromReport, c.options.failedOnly);
    }
    targets.insert(targets.end(), operands.begin(), operands.end());
    std::optional<ReportFile> report;
    if (!c.options.report.empty()) {
        report.emplace(c.options.report, EndsWithIgnoringCase(c.options.report, ".json"));
    }
    bool reportFailed = false;
    const auto writeReport = [&](const std::vector<Job>& jobs) {
        if (report && !reportFailed && !report->Write(jobs)) {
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
            c.out << SummaryJson(CountJobs({}, {})) << '\n' << std::flush;
        }
        return kExitSuccess;
    }
    Search search;
    std::vector<Job> jobs = ResolveTargets(targets, c.options, c.err, search);
    if (jobs.empty()) {
        c.err << "kestrel-cli: no cameras found\n";
        writeReport(jobs);
        if (c.options.json) {
            c.out << SummaryJson(CountJobs(jobs, {})) << '\n' << std::flush;
        }
        return kExitCameraFailed;
    }
    // Cameras found by a search are selected before any work; typed ones
    // once the engine identified them.
    const Selection selection = SelectionOf(c.options);
    CameraStep step = workStep;
    if (selection.Active()) {
        for (Job& job : jobs) {
            if (!job.done && !job.typed && job.before) {
                job.skipped = selection.Reason(job.before->model, job.before->version);
            }
        }
        step = SelectStep(
            [selection](const CameraInfo& info) {
                return selection.Reason(info.model, info.version);
            },
            workStep);
    }
    if (check) {
        check(jobs);
    }
    // The window clears the ARP entries of a typed address before it asks the
    // camera; done here, before the threads start.
    for (const Job& job : jobs) {
        if (job.typed) {
            DeleteArpEntries(job.ip);
        }
    }
    BoardStyle style = StyleFor(c.options, c.terminal);
    style.live = style.live && !pictureOut;
    ProgressBoard board(text, c.err, style);
    for (Job& job : jobs) {
        job.row = board.AddRow(Label(job));
    }
    // Until a camera ends, the report counts it as interrupted: that is what
    // it is should the run end here.
    std::vector<Job> sofar = jobs;
    for (Job& job : sofar) {
        if (!job.skipped.empty()) {
            job.result = kResultSkipped;
            job.message = job.skipped;
            job.leftOut = true;
        } else if (!job.done) {
            job.result = kResultInterrupted;
            job.message = "the run ended before this camera did";
        }
    }
    writeReport(sofar);
    std::mutex reportLock;
    // Each camera's line is out as soon as it ends.
    const JobFinished finished = [&](std::size_t index, const CameraReport& camera) {
        std::scoped_lock guard(reportLock);
        Apply(sofar[index], camera);
        writeReport(sofar);
        if (c.options.json) {
            SummaryTable({sofar[index]}).PrintJsonLines(c.out);
        }
    };
    board.Start();
    RunJobs(jobs, c.options, learnMac, board, c.stop, step, c.recorder,
            report || c.options.json ? finished : JobFinished{});
    board.Stop();
    writeReport(jobs);
    const FleetCounts counts =
        CountJobs(jobs, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started));
    if (c.options.json) {
        c.out << SummaryJson(counts) << '\n' << std::flush;
    } else {
        Summarise(jobs, counts, text);
    }
    const auto selectedOut = std::count_if(jobs.begin(), jobs.end(), [](const Job& job) {
        return job.leftOut && job.message != kNoFileForModel;
    });
    if (selectedOut == static_cast<std::ptrdiff_t>(jobs.size())) {
        c.err << "kestrel-cli: no camera selected; " << selectedOut
              << (selectedOut == 1 ? " camera" : " cameras") << " skipped\n";
    }
    if (reportFailed) {
        return kExitCameraFailed;
    }
    const bool allGood = std::all_of(jobs.begin(), jobs.end(), [](const Job& job) {
        return job.result == kResultSuccess || (job.result == kResultSkipped && job.leftOut);
    });
    return allGood ? kExitSuccess : kExitCameraFailed;
}

}  // namespace cli
