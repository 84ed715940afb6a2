#include "cli/CliCommands.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/CliFormat.h"
#include "cli/CliProgress.h"
#include "discovery/ArpTable.h"
#include "discovery/PhantomIps.h"
#include "discovery/SetCamera.h"
#include "flows/CameraSearch.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/HardwareUpgrade.h"
#include "flows/Identify.h"
#include "flows/Picture.h"
#include "flows/RegisterState.h"
#include "flows/UpgradeFiles.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "settings/HttpClient.h"
#include "settings/Producer.h"

namespace cli {
namespace {

using CameraInfo = KS7000ClientInherit1::Camera;

// Raised for unreadable or unfit input files: the tool ends with kExitUsage.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

// A camera client seeds its image session number from std::rand; clients
// are made one at a time so that no two threads draw from it at once.
std::mutex clientConstruction;

std::unique_ptr<KS7000Client> MakeClient(const Options& options) {
    std::unique_ptr<KS7000Client> client;
    {
        std::scoped_lock guard(clientConstruction);
        client = std::make_unique<KS7000Client>(1);
    }
    client->SetTimeout(options.timeoutMs);
    client->SetTransferTimeout(options.timeoutMs);
    return client;
}

std::string ErrorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const Exception& e) {
        return e.message();
    } catch (...) {
        return "unknown error";
    }
}

// Search errors end a pass; the tool prints them and goes on.
class SearchObserver : public FlowObserver {
public:
    explicit SearchObserver(std::ostream& err) : err_(err) {}
    void ShowError(const std::string& text) override {
        if (!text.empty()) {
            err_ << "kestrel-cli: Error: " << text << '\n';
        }
    }
    void ShowStatus(const std::string& text, StatusColour) override {
        if (!text.empty()) {
            err_ << "kestrel-cli: " << text << '\n';
        }
    }
    void SetProgress(int) override {}

private:
    std::ostream& err_;
};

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

// Found cameras identified at once in a search, unless --parallel asks for more.
constexpr unsigned kSearchParallel = 8;

// One camera of a pass: what its identification gave.
struct Identified {
    std::optional<CameraInfo> info;
    std::string error;  // a reply the client could not make sense of
};

// Identifies the records of one pass on up to `parallel` threads, each with
// a client of its own: a record where nothing answers costs its time-outs
// once, beside the others instead of before them.
std::vector<Identified> IdentifyRecords(const std::vector<KS7000AddrInherit>& records,
                                        const Options& options) {
    std::vector<Identified> results(records.size());
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        auto client = MakeClient(options);
        SystemFlowClock clock;
        for (std::size_t i = next++; i < records.size(); i = next++) {
            client->SetIP(records[i].IpText());
            try {
                results[i].info = IdentifyWithRetries(*client, kSearchIdentifyAttempts,
                                                      FlowClock::Duration{0}, clock);
            } catch (const GIdException&) {
                // silent
            } catch (const GException& e) {
                results[i].error = e.what();
            } catch (const Exception& e) {
                results[i].error = e.message();
            }
        }
    };
    const std::size_t threads = std::max<std::size_t>(
        1, std::min<std::size_t>(std::max(options.parallel, kSearchParallel), records.size()));
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (std::thread& thread : pool) {
        thread.join();
    }
    return results;
}

Search RunSearch(const Options& options, std::ostream& err) {
    Search search;
    if (options.temporaryAddresses) {
        search.phantomIps = std::make_unique<PhantomIps>();
        search.phantomIps->Prepare();
    }
    SetCamera setCamera;
    SearchObserver observer(err);
    // Replies that named an address where nothing answered, by MAC address.
    std::map<Mac, std::string> silent;
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        std::vector<KS7000AddrInherit> records;
        try {
            // The first identification of a camera stays: it is not asked again.
            if (setCamera.Search(kSearchReceives, kSearchReceiveMs) != 0) {
                for (const KS7000AddrInherit& record : setCamera.Cameras()) {
                    Mac mac;
                    std::copy(std::begin(record.mac), std::end(record.mac), mac.begin());
                    if (!search.cameras.count(mac)) {
                        records.push_back(record);
                    }
                }
            }
        } catch (const GIdException& e) {
            observer.ShowError(e.what());
        } catch (const Exception& e) {
            observer.ShowError(e.message());
        }
        const std::vector<Identified> results = IdentifyRecords(records, options);
        for (std::size_t i = 0; i < records.size(); ++i) {
            Mac mac;
            std::copy(std::begin(records[i].mac), std::end(records[i].mac), mac.begin());
            const std::string ip(records[i].IpText().c_str());
            if (!results[i].error.empty()) {
                observer.ShowError(results[i].error);
            }
            if (!results[i].info) {
                silent[mac] = ip;
                continue;
            }
            silent.erase(mac);
            search.cameras.emplace(mac, FoundCamera{ip, mac, *results[i].info});
        }
    }
    for (const auto& [mac, ip] : silent) {
        err << "kestrel-cli: " << MacText(mac) << " at " << ip
            << " answered the search but not its identification\n";
    }
    return search;
}

// One camera of a fleet command and what became of it.
struct Job {
    std::string ip;
    std::optional<Mac> mac;
    std::optional<CameraInfo> before;
    std::optional<CameraInfo> after;
    bool typed = false;  // given by address and not found by a search: identified first
    bool done = false;   // decided before any work (not found)
    int row = -1;
    std::string result = "error";
    std::string message;
    std::string file;
};

std::vector<Job> ResolveTargets(const std::vector<std::string>& targets, const Options& options,
                                std::ostream& err, Search& search) {
    bool needSearch = false;
    for (const std::string& target : targets) {
        if (target == "all" || ParseMac(target)) {
            needSearch = true;
        } else if (!IsIpv4Address(target)) {
            throw UsageError("bad target '" + target +
                             "': give an IPv4 address, a MAC address or all");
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

std::string Label(const Job& job) {
    return job.ip.empty() ? MacText(*job.mac) : job.ip;
}

using Work = std::function<void(Job& job, KS7000Client& client, CameraObserver& observer,
                                FlowClock& clock, std::atomic<bool>& stopStarting)>;

// Runs `work` for every job on up to `parallel` threads, each camera with a
// client and a clock of its own. A typed camera is identified first, as the
// window adds a typed address (five attempts; its MAC address from a picture
// when `learnMac`).
void RunJobs(std::vector<Job>& jobs, const Options& options, bool learnMac, ProgressBoard& board,
             const std::atomic<bool>& interrupted, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopStarting{false};
    const auto worker = [&] {
        for (;;) {
            const std::size_t index = next.fetch_add(1);
            if (index >= jobs.size()) {
                return;
            }
            Job& job = jobs[index];
            if (job.done) {
                board.Step(job.row, job.message, true);
                board.Finish(job.row, job.result);
                continue;
            }
            if (interrupted.load() || stopStarting.load()) {
                job.result = "skipped";
                job.message = interrupted.load() ? "interrupted" : "not begun after a failure";
                board.Finish(job.row, job.result);
                continue;
            }
            CameraObserver observer(board, job.row, interrupted);
            try {
                auto client = MakeClient(options);
                auto clock = MakeClock(options);
                if (job.typed) {
                    observer.Step("Identifying camera.");
                    client->SetIP(GString(job.ip.c_str()));
                    try {
                        job.before = IdentifyWithRetries(*client, kTypedIdentifyAttempts,
                                                         kTypedIdentifyPause, *clock);
                    } catch (const GIdException& e) {
                        throw GException(
                            ("camera does not answer: " + std::string(e.what())).c_str());
                    }
                    if (learnMac) {
                        job.mac = LearnMacAddress(*client);
                    }
                }
                work(job, *client, observer, *clock, stopStarting);
            } catch (...) {
                job.result = "error";
                job.message = ErrorText(std::current_exception());
                observer.ShowStatus(job.message, StatusColour::Red);
            }
            board.Finish(job.row, job.result);
        }
    };
    const std::size_t threads = std::min<std::size_t>(options.parallel, jobs.size());
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < threads; ++i) {
        pool.emplace_back(worker);
    }
    worker();
    for (std::thread& t : pool) {
        t.join();
    }
}

std::string Number(std::uint32_t n) {
    return std::to_string(n);
}

// The summary in MAC order (cameras whose MAC address is unknown last, as given).
void Summarise(std::vector<Job>& jobs, std::ostream& out, std::ostream* reportOut,
               bool reportJson) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        if (a.mac && b.mac) {
            return *a.mac < *b.mac;
        }
        return a.mac.has_value() && !b.mac.has_value();
    });
    Table summary({"Mac", "Ip", "Model", "Version", "Proc", "Net", "Result", "Message"});
    Table report({"mac", "ip", "model", "code", "version_before", "version", "proc", "net",
                  "result", "message", "file"});
    for (const Job& job : jobs) {
        const std::optional<CameraInfo>& now = job.after ? job.after : job.before;
        const std::string mac = job.mac ? MacText(*job.mac) : "";
        const std::string model = now ? ModelTextForCode(static_cast<int>(now->model)) : "";
        const std::string code = now ? Number(now->model) : "";
        const std::string version = now ? Number(now->version) : "";
        const std::string proc = now ? Number(now->sensorA) : "";
        const std::string net = now ? Number(now->sensorB) : "";
        summary.Add({mac, job.ip, model, version, proc, net, job.result, job.message});
        report.Add({mac, job.ip, model, code, job.before ? Number(job.before->version) : "",
                    version, proc, net, job.result, job.message, job.file});
    }
    out << '\n';
    summary.Print(out);
    if (reportOut != nullptr) {
        if (reportJson) {
            report.PrintJson(
                *reportOut,
                {"mac", "ip", "model", "code", "version_before", "version", "proc", "net", "result",
                 "message", "file"},
                {false, false, false, true, true, true, true, true, false, false, false});
        } else {
            report.PrintCsv(*reportOut);
        }
    }
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           StartsWithIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

struct Context {
    const Options& options;
    std::ostream& out;
    std::ostream& err;
    const Terminal& terminal;
    const std::atomic<bool>& interrupted;
};

// The common part of the fleet commands: the report file is opened before any
// camera is touched, the targets resolved, the work run and summed up.
int RunFleet(const Context& c, const std::vector<std::string>& targets, bool learnMac,
             const Work& work, const std::function<void(std::vector<Job>&)>& check = {}) {
    std::ofstream report;
    if (!c.options.report.empty()) {
        report.open(c.options.report, std::ios::out | std::ios::trunc);
        if (!report.is_open()) {
            throw InputError("cannot write the report file " + c.options.report);
        }
    }
    Search search;
    std::vector<Job> jobs = ResolveTargets(targets, c.options, c.err, search);
    if (jobs.empty()) {
        c.err << "kestrel-cli: no cameras found\n";
        if (report.is_open()) {
            Summarise(jobs, c.out, &report, EndsWithIgnoringCase(c.options.report, ".json"));
        }
        return kExitCameraFailed;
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
    // Lines scrolled off the screen cannot be redrawn: a fleet taller than the
    // terminal gets the line-per-step output.
    const bool live = c.terminal.live && jobs.size() < static_cast<std::size_t>(c.terminal.rows);
    ProgressBoard board(c.out, live, c.terminal.columns);
    for (Job& job : jobs) {
        job.row = board.AddRow(Label(job));
    }
    board.Start();
    RunJobs(jobs, c.options, learnMac, board, c.interrupted, work);
    board.Stop();
    Summarise(jobs, c.out, report.is_open() ? &report : nullptr,
              EndsWithIgnoringCase(c.options.report, ".json"));
    if (report.is_open()) {
        report.close();
        if (report.fail()) {
            c.err << "kestrel-cli: the report file " << c.options.report << " is incomplete\n";
            return kExitCameraFailed;
        }
    }
    const bool allGood = std::all_of(jobs.begin(), jobs.end(),
                                     [](const Job& job) { return job.result == "success"; });
    return allGood ? kExitSuccess : kExitCameraFailed;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

void CheckFileName(const std::string& path, const std::string& prefix) {
    if (!StartsWithIgnoringCase(std::filesystem::path(path).filename().string(), prefix)) {
        throw InputError("Incorrect file: the name of " + path + " must begin with \"" + prefix +
                         "\"");
    }
}

int RunFind(const Context& c) {
    const Search search = RunSearch(c.options, c.err);
    Table table({"Mac", "Ip", "Model", "Version", "Proc", "Net"});
    // Machine-readable output carries the model's code beside its name.
    Table both({"Mac", "Ip", "Model", "Code", "Version", "Proc", "Net"});
    for (const auto& [mac, found] : search.cameras) {
        const std::string model = ModelTextForCode(static_cast<int>(found.info.model));
        table.Add({MacText(mac), found.ip, model, Number(found.info.version),
                   Number(found.info.sensorA), Number(found.info.sensorB)});
        both.Add({MacText(mac), found.ip, model, Number(found.info.model),
                  Number(found.info.version), Number(found.info.sensorA),
                  Number(found.info.sensorB)});
    }
    if (c.options.json) {
        both.PrintJson(c.out, {"mac", "ip", "model", "code", "version", "proc", "net"},
                       {false, false, false, true, true, true, true});
    } else if (c.options.csv) {
        both.PrintCsv(c.out);
    } else {
        table.Print(c.out);
    }
    if (search.cameras.empty()) {
        c.err << "kestrel-cli: no cameras found\n";
        return kExitCameraFailed;
    }
    return kExitSuccess;
}

int RunIdentify(const Context& c) {
    for (const std::string& address : c.options.operands) {
        if (!IsIpv4Address(address)) {
            throw UsageError("bad address '" + address + "'");
        }
    }
    std::vector<Job> jobs;
    for (const std::string& address : c.options.operands) {
        if (std::none_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.ip == address; })) {
            Job job;
            job.ip = address;
            job.typed = true;
            jobs.push_back(job);
        }
    }
    // Identification is quick: no progress lines, only the record.
    std::ostringstream quiet;
    ProgressBoard board(quiet, false, 80);
    for (Job& job : jobs) {
        job.row = board.AddRow(job.ip);
    }
    RunJobs(jobs, c.options, false, board, c.interrupted,
            [](Job& job, KS7000Client&, CameraObserver&, FlowClock&, std::atomic<bool>&) {
                job.result = "success";
            });
    Table table({"Ip", "Model", "Code", "Version", "VersionB", "Proc", "Net", "Mini", "Option",
                 "Result", "Message"});
    bool allGood = true;
    for (const Job& job : jobs) {
        if (job.result != "success" || !job.before) {
            allGood = false;
            c.err << "kestrel-cli: " << job.ip << ": " << job.message << '\n';
            table.Add({job.ip, "", "", "", "", "", "", "", "", "error", job.message});
            continue;
        }
        const CameraInfo& i = *job.before;
        table.Add({job.ip, ModelTextForCode(static_cast<int>(i.model)), Number(i.model),
                   Number(i.version), Number(i.versionB), Number(i.sensorA), Number(i.sensorB),
                   Number(i.mini), Number(i.option), "success", ""});
    }
    if (c.options.json) {
        table.PrintJson(c.out,
                        {"ip", "model", "code", "version", "versionB", "proc", "net", "mini",
                         "option", "result", "message"},
                        {false, false, true, true, true, true, true, true, true, false, false});
    } else if (c.options.csv) {
        table.PrintCsv(c.out);
    } else {
        table.Print(c.out);
    }
    return allGood ? kExitSuccess : kExitCameraFailed;
}

int RunFirmware(const Context& c) {
    const std::string path = AbsolutePath(c.options.operands[0]);
    CheckFileName(path, kFirmwareFilePrefix);
    std::vector<std::uint32_t> words;
    try {
        words = ReadFirmwareFile(path);
    } catch (const Exception& e) {
        throw InputError(e.message());
    }
    const std::vector<std::string> targets(c.options.operands.begin() + 1,
                                           c.options.operands.end());
    return RunFleet(
        c, targets, true,
        [&](Job& job, KS7000Client& client, CameraObserver& observer, FlowClock& clock,
            std::atomic<bool>&) {
            job.file = path;
            HttpClientReal web;
            FirmwareUpgrade flow(client, web, observer, clock);
            const FirmwareOutcome outcome = flow.Run(words, path, [&] { return job.ip; });
            job.result = outcome.Result();
            if (outcome.info) {
                job.after = *outcome.info;
            }
            job.message = outcome.success ? observer.LastStatus() : observer.LastError();
        });
}

int RunHardware(const Context& c) {
    const std::string path = AbsolutePath(c.options.operands[0]);
    CheckFileName(path, kHardwareFilePrefix);
    try {
        CheckHardwareImage(path);
    } catch (const Exception& e) {
        throw InputError(e.message());
    }
    const std::vector<std::string> targets(c.options.operands.begin() + 1,
                                           c.options.operands.end());
    return RunFleet(c, targets, true,
                    [&](Job& job, KS7000Client& client, CameraObserver& observer, FlowClock& clock,
                        std::atomic<bool>& stopStarting) {
                        job.file = path;
                        HardwareUpgrade flow(client, observer, clock,
                                             [&observer](const std::string& text) {
                                                 if (!text.empty()) {
                                                     observer.Step(text);
                                                 }
                                             });
                        const HardwareOutcome outcome = flow.Run(
                            path, [&] { return job.ip; }, job.mac.value_or(Mac{}));
                        if (outcome.info) {
                            job.after = *outcome.info;
                        }
                        switch (outcome.result) {
                            case HardwareResult::Success:
                                job.result = "success";
                                job.message = observer.LastStatus();
                                break;
                            case HardwareResult::Corrupted:
                                // As in the window: a file two attempts could not apply is
                                // not given to further cameras.
                                job.result = "error";
                                job.message = kHardwareTwoFailuresText;
                                observer.ShowStatus(job.message, StatusColour::Red);
                                stopStarting = true;
                                break;
                            case HardwareResult::Error:
                                job.result = "error";
                                job.message = observer.LastError();
                                break;
                            case HardwareResult::Unchanged:
                                job.result = "error";
                                job.message = "interrupted";
                                break;
                        }
                    });
}

// The --dir folder, made when missing, as a prefix for file names; empty
// for the current directory.
std::string OutputDirectory(const Options& options) {
    if (options.dir.empty()) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (!std::filesystem::is_directory(options.dir)) {
        throw InputError("cannot use the directory " + options.dir);
    }
    return options.dir.back() == '/' ? options.dir : options.dir + '/';
}

int RunStateSave(const Context& c) {
    const std::string dir = OutputDirectory(c.options);
    return RunFleet(c, c.options.operands, true,
                    [&](Job& job, KS7000Client& client, CameraObserver& observer, FlowClock&,
                        std::atomic<bool>&) {
                        observer.Step("Saving registers.");
                        RegisterState state(client, observer);
                        RegisterSnapshot snapshot;
                        job.file = state.SaveCameraState(job.ip, StatePages(), snapshot,
                                                         std::chrono::system_clock::now(), dir);
                        job.result = "success";
                        job.message = "saved to " + job.file;
                    });
}

int RunStateLoad(const Context& c) {
    const std::string path = AbsolutePath(c.options.operands[0]);
    RegisterSnapshot snapshot;
    try {
        ReadStateFile(path, snapshot);
    } catch (const Exception& e) {
        throw InputError(e.message() + " (" + path + ")");
    }
    return RunFleet(
        c, {c.options.operands[1]}, true,
        [&](Job& job, KS7000Client& client, CameraObserver& observer, FlowClock& clock,
            std::atomic<bool>&) {
            job.file = path;
            observer.Step("Loading registers.");
            RegisterState state(client, observer);
            state.WriteCameraState(job.ip, snapshot);
            // The summary shows the camera as it answers with the loaded registers.
            observer.Step("Identifying camera.");
            try {
                job.after =
                    IdentifyWithRetries(client, kTypedIdentifyAttempts, kTypedIdentifyPause, clock);
            } catch (const GIdException& e) {
                throw GException(
                    ("registers loaded, but the camera does not answer: " + std::string(e.what()))
                        .c_str());
            }
            job.result = "success";
            job.message = "completed";
        },
        [](std::vector<Job>& jobs) {
            if (jobs.size() > 1) {
                throw InputError("only single camera for this operation");
            }
        });
}

std::string TryHelp(const std::string& command) {
    return "Try 'kestrel-cli " + (command.empty() ? "" : command + " ") + "--help'.\n";
}

// Written beside its final name and renamed, so that a failed write leaves no file.
void WritePictureFile(const std::string& path, const std::vector<std::uint8_t>& jpeg) {
    const std::string part = path + ".part";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
        file.close();
        if (file.fail()) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            throw std::runtime_error("cannot write " + path);
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) {
        std::filesystem::remove(part, ec);
        throw std::runtime_error("cannot write " + path);
    }
}

int RunPicture(const Context& c) {
    const std::string dir = OutputDirectory(c.options);
    return RunFleet(
        c, c.options.operands, false,
        [&](Job& job, KS7000Client& client, CameraObserver& observer, FlowClock& clock,
            std::atomic<bool>&) {
            // A camera found by a search is known to the search's client only.
            if (client.GetCamera().version == 0) {
                observer.Step("Identifying camera.");
                client.SetIP(GString(job.ip.c_str()));
                IdentifyWithRetries(client, kSearchIdentifyAttempts, FlowClock::Duration{0}, clock);
            }
            observer.Step("Fetching picture.");
            const Picture picture =
                FetchPicture(client, c.options.fullPicture ? PictureSize::Full : PictureSize::Half);
            if (picture.mac != KS7000Client::MacAddress{}) {
                job.mac = picture.mac;
            }
            const std::string path =
                c.options.output.empty() ? dir + job.ip + ".jpg" : c.options.output;
            WritePictureFile(path, picture.jpeg);
            job.file = path;
            job.result = "success";
            job.message = std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                          " saved to " + path;
        },
        [&](std::vector<Job>& jobs) {
            if (!c.options.output.empty() && jobs.size() > 1) {
                throw InputError("only single camera for -o FILE");
            }
        });
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Terminal& terminal, const std::atomic<bool>& interrupted) {
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError& e) {
        err << "kestrel-cli: " << e.what() << '\n' << TryHelp(e.command());
        return kExitUsage;
    }
    if (options.version) {
        out << VersionText("kestrel-cli", Producer());
        return kExitSuccess;
    }
    if (options.help) {
        out << HelpText(options.command);
        return kExitSuccess;
    }
    const Context c{options, out, err, terminal, interrupted};
    try {
        if (options.command == "find") {
            return RunFind(c);
        }
        if (options.command == "identify") {
            return RunIdentify(c);
        }
        if (options.command == "firmware") {
            return RunFirmware(c);
        }
        if (options.command == "hardware") {
            return RunHardware(c);
        }
        if (options.command == "state save") {
            return RunStateSave(c);
        }
        if (options.command == "picture") {
            return RunPicture(c);
        }
        return RunStateLoad(c);
    } catch (const UsageError& e) {
        err << "kestrel-cli: " << e.what() << '\n'
            << TryHelp(e.command().empty() ? options.command : e.command());
        return kExitUsage;
    } catch (const InputError& e) {
        err << "kestrel-cli: " << e.what() << '\n';
        return kExitUsage;
    } catch (...) {
        err << "kestrel-cli: " << ErrorText(std::current_exception()) << '\n';
        return kExitCameraFailed;
    }
}

}  // namespace cli
