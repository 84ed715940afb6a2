#include "cli/CliFleet.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "discovery/ArpTable.h"
#include "discovery/SetCamera.h"
#include "flows/CameraSearch.h"
#include "flows/Identify.h"
#include "flows/UpgradeFiles.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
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

}  // namespace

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
                        const TypedCamera camera = IdentifyTypedCamera(*client, *clock, learnMac);
                        job.before = camera.info;
                        if (camera.mac) {
                            job.mac = *camera.mac;
                        }
                    } catch (const GIdException& e) {
                        throw GException(
                            ("camera does not answer: " + std::string(e.what())).c_str());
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

namespace {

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

// The summary in MAC order (cameras whose MAC address is unknown last, as given).
void Summarise(std::vector<Job>& jobs, std::ostream& out, std::ostream* reportOut,
               bool reportJson) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        if (a.mac && b.mac) {
            return *a.mac < *b.mac;
        }
        return a.mac.has_value() && !b.mac.has_value();
    });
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
        table.Add({mac, job.ip, model, code, before, version, proc, net, job.result, job.message,
                   job.file});
    }
    out << '\n';
    table.Print(out);
    if (reportOut != nullptr) {
        if (reportJson) {
            table.PrintJson(*reportOut);
        } else {
            // The report's CSV is headed by the keys, as its JSON form.
            table.PrintCsv(*reportOut, Table::CsvHeader::Keys);
        }
    }
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           StartsWithIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}
}  // namespace

int RunFleet(const Context& c, const std::vector<std::string>& targets, bool learnMac,
             const Work& work, const std::function<void(std::vector<Job>&)>& check) {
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

}  // namespace cli
