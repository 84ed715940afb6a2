#include "flows/FleetEngine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "discovery/ArpTable.h"
#include "flows/Identify.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/ThreadStart.h"

namespace {

// A camera client's construction draws from std::rand.
std::mutex clientConstruction;

// Speaks for one camera: its reports become the engine's events, and its
// questions go to the stop flags.
class EngineObserver : public FlowObserver {
public:
    EngineObserver(std::size_t index, FleetEvents& events, const FleetStop& stop,
                   CameraReport& report)
        : index_(index), events_(events), stop_(stop), report_(report) {}

    void ShowError(const std::string& text) override {
        events_.Status(index_, text.empty() ? text : "Error: " + text, StatusColour::Red);
    }
    void ShowStatus(const std::string& text, StatusColour colour) override {
        events_.Status(index_, text, colour);
    }
    void SetProgress(int percent) override {
        report_.percent = std::clamp(percent, 0, 100);
        events_.Progress(index_, report_.percent);
    }
    bool Closing() const override { return stop_.CutShortAsked(); }
    bool Stopping() const override { return stop_.Stopping(); }

private:
    std::size_t index_;
    FleetEvents& events_;
    const FleetStop& stop_;
    CameraReport& report_;
};

// `work` on up to `threads` threads, the caller's among them. Threads the
// system refuses leave the work to the others: each takes items until none is
// left. The first exception of any thread reaches the caller once all ended.
template <class Function>
void OnThreads(std::size_t threads, const Function& work) {
    std::mutex lock;
    std::exception_ptr failure;
    const auto guarded = [&] {
        try {
            work();
        } catch (...) {
            std::scoped_lock guard(lock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) {
            pool.push_back(StartThread(guarded));
        }
    } catch (const std::system_error&) {
        // run with the threads started
    }
    guarded();
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

std::string CameraReport::ResultText() const {
    if (result == kResultSkipped && !message.empty() && message.size() < 40) {
        return result + " (" + message + ")";
    }
    return result;
}

std::string TotalsText(const FleetCounts& counts) {
    return std::to_string(counts.total) + (counts.total == 1 ? " camera: " : " cameras: ") +
           std::to_string(counts.succeeded) + " succeeded, " + std::to_string(counts.failed) +
           " failed, " + std::to_string(counts.skipped) + " skipped";
}

std::unique_ptr<KS7000Client> MakeCameraClient(std::uint16_t port, unsigned timeoutMs) {
    std::unique_ptr<KS7000Client> client;
    {
        std::scoped_lock guard(clientConstruction);
        client = std::make_unique<KS7000Client>(1);
    }
    client->SetTimeout(timeoutMs);
    client->SetTransferTimeout(timeoutMs);
    client->SetPort(port);
    return client;
}

FleetEngine::FleetEngine(FleetOptions options, FleetEvents& events, FleetStop& stop)
    : options_(std::move(options)), events_(events), stop_(stop) {
    options_.atOnce = std::clamp(options_.atOnce, 1u, kMaxCamerasAtOnce);
    if (!options_.makeClient) {
        options_.makeClient = [] { return MakeCameraClient(69, 1000); };
    }
    if (!options_.makeClock) {
        options_.makeClock = [] { return std::make_unique<SystemFlowClock>(); };
    }
    if (!options_.now) {
        options_.now = [] { return std::chrono::steady_clock::now(); };
    }
}

FleetEngine::~FleetEngine() {
    if (!workers_.empty()) {
        stop_.CutShort();
        Wait();
    }
}

void FleetEngine::Start(std::vector<FleetCamera> cameras, CameraStep step) {
    Wait();
    cameras_ = std::move(cameras);
    step_ = std::move(step);
    reports_.assign(cameras_.size(), CameraReport{});
    finished_.assign(cameras_.size(), false);
    next_ = 0;
    endRun_ = false;
    done_ = 0;
    started_ = options_.now();
    busy_ = true;
    if (options_.recorder) {
        options_.recorder->BeginRun(options_.kind, options_.atOnce, cameras_.size());
    }
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(options_.atOnce, cameras_.size()));
    workersLeft_ = static_cast<unsigned>(threads);
    std::size_t started = 0;
    try {
        for (; started < threads; ++started) {
            workers_.push_back(StartThread([this] { Worker(); }));
        }
    } catch (const std::system_error&) {
        // The workers started take every camera. Without any, the caller
        // works them itself.
        if (started == 0) {
            workersLeft_ = 1;
            Worker();
            return;
        }
        const auto missing = static_cast<unsigned>(threads - started);
        if (workersLeft_.fetch_sub(missing) == missing) {
            CloseRun();  // the started workers are already out
        }
    }
}

std::vector<CameraReport> FleetEngine::Wait() {
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    return reports_;
}

std::vector<CameraReport> FleetEngine::Run(std::vector<FleetCamera> cameras, CameraStep step) {
    Start(std::move(cameras), std::move(step));
    return Wait();
}

void FleetEngine::Worker() {
    for (;;) {
        const std::size_t index = next_.fetch_add(1);
        if (index >= cameras_.size()) {
            break;
        }
        RunCamera(index);
    }
    // The last worker out closes the run.
    if (workersLeft_.fetch_sub(1) == 1) {
        CloseRun();
    }
}

void FleetEngine::CloseRun() {
    FleetCounts counts;
    {
        std::scoped_lock guard(lock_);
        counts = CountsLocked();
    }
    if (options_.recorder) {
        using kestrel::record::RunEnd;
        options_.recorder->EndRun(stop_.CutShortAsked() ? RunEnd::Interrupted
                                  : stop_.Stopping()    ? RunEnd::Stopped
                                                        : RunEnd::Finished);
    }
    busy_ = false;
    events_.RunFinished(reports_, counts);
}

void FleetEngine::RunCamera(std::size_t index) {
    const FleetCamera& camera = cameras_[index];
    CameraReport& report = reports_[index];
    report.mac = camera.mac;
    report.before = camera.before;
    if (!camera.refused.empty()) {
        report.result = kResultError;
        report.message = camera.refused;
        Finish(index);
        return;
    }
    if (!camera.skipped.empty()) {
        report.result = kResultSkipped;
        report.message = camera.skipped;
        report.leftOut = true;
        Finish(index);
        return;
    }
    if (stop_.Stopping() || endRun_.load()) {
        report.result = kResultSkipped;
        report.message = stop_.CutShortAsked() ? kNotBegunInterrupted
                         : stop_.Stopping()    ? kNotBegunStopped
                                               : kNotBegunAfterFailure;
        Finish(index);
        return;
    }
    ++stop_.running_;
    events_.Started(index);
    if (options_.recorder) {
        options_.recorder->CameraStarted(index, camera, report);
    }
    EngineObserver observer(index, events_, stop_, report);
    try {
        std::unique_ptr<KS7000Client> client = options_.makeClient();
        std::unique_ptr<FlowClock> clock = options_.makeClock();
        client->SetIP(GString(camera.ip.c_str()));
        if (camera.typed) {
            observer.ShowStatus("Identifying camera.", StatusColour::Blue);
            try {
                const TypedCamera typed = IdentifyTypedCamera(*client, *clock, options_.learnMac);
                report.before = typed.info;
                if (typed.mac) {
                    report.mac = *typed.mac;
                }
            } catch (const GIdException& e) {
                throw GException(IdentifyFailureText(e).c_str());
            }
        }
        CameraWork work{index, camera, *client, *clock, observer, report};
        step_(work);
    } catch (...) {
        report.result = kResultError;
        report.message = ErrorText(std::current_exception());
        observer.ShowStatus(report.message, StatusColour::Red);
    }
    // A camera whose wait the user cut short did not reach its end.
    if (stop_.CutShortAsked() && !report.Succeeded()) {
        report.result = kResultInterrupted;
    }
    if (report.endsRun) {
        endRun_ = true;
    }
    --stop_.running_;
    Finish(index);
}

void FleetEngine::Finish(std::size_t index) {
    FleetCounts counts;
    {
        std::scoped_lock guard(lock_);
        ++done_;
        finished_[index] = true;
        counts = CountsLocked();
    }
    // Committed before anyone hears of it: what was shown as done is kept.
    if (options_.recorder) {
        options_.recorder->CameraFinished(index, cameras_[index], reports_[index]);
    }
    events_.Finished(index, reports_[index]);
    events_.Counts(counts);
}

FleetCounts FleetEngine::CountsLocked() const {
    FleetCounts counts;
    counts.total = cameras_.size();
    counts.done = done_;
    counts.left = counts.total - counts.done;
    // Reports of cameras not done yet hold their initial "error".
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        if (!finished_[i]) {
            continue;
        }
        if (reports_[i].Succeeded()) {
            ++counts.succeeded;
        } else if (reports_[i].Skipped()) {
            ++counts.skipped;
        } else {
            ++counts.failed;
        }
    }
    counts.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.now() - started_);
    if (counts.done > 0) {
        counts.estimatedLeft =
            counts.elapsed * static_cast<long>(counts.left) / static_cast<long>(counts.done);
    }
    return counts;
}

namespace {

// What earlier passes learned of an address.
enum class AddressState { Answered, SilentOnce, Spent };

// One camera of a pass: the addresses to ask, in order, and what came of it.
struct SearchJob {
    KS7000AddrInherit record;
    std::vector<std::string> addresses;
    std::optional<CameraInfo> info;
    std::string answered;
    std::string silentAt;
    std::string error;
    std::string sameAddress;
    bool skipped = false;
};

MacAddress MacOf(const KS7000AddrInherit& record) {
    MacAddress mac;
    std::copy(std::begin(record.mac), std::end(record.mac), mac.begin());
    return mac;
}

bool SourceKnown(const KS7000AddrInherit& record) {
    return std::any_of(std::begin(record.source), std::end(record.source),
                       [](std::uint8_t byte) { return byte != 0; });
}

}  // namespace

std::string SkippedText(const SearchResult& result, FlowClock::Duration deadline) {
    if (!result.deadlineReached) {
        return {};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    std::string text = "search deadline of " + std::to_string(seconds) + " s reached; " +
                       std::to_string(result.skipped.size()) +
                       (result.skipped.size() == 1 ? " address" : " addresses") + " not asked";
    for (std::size_t i = 0; i < result.skipped.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + result.skipped[i];
    }
    return text;
}

SearchResult SearchFleet(CameraFinder& finder, const ClientFactory& makeClient, unsigned atOnce,
                         FlowObserver& observer, const FleetStop* stop,
                         const std::function<void(const FoundCamera&)>& found,
                         const SearchLimits& limits) {
    SearchResult result;
    SystemFlowClock systemClock;
    FlowClock& clock = limits.clock ? *limits.clock : systemClock;
    const FlowClock::TimePoint deadline = clock.Now() + limits.deadline;
    std::mutex lock;
    // Guarded by `lock` while a pass identifies.
    std::map<std::string, AddressState> known;
    std::set<std::string> skipped;
    const auto stopping = [stop] { return stop && stop->Stopping(); };
    const auto late = [&] {
        std::scoped_lock guard(lock);
        if (clock.Now() >= deadline) {
            result.deadlineReached = true;
        }
        return result.deadlineReached;
    };
    // Per sender, the named addresses it may have asked.
    std::map<std::string, std::set<std::string>> namedBySender;
    const std::size_t threads = std::max(kSearchAtOnce, std::min(atOnce, kMaxCamerasAtOnce));
    for (int pass = 0; pass < kSearchPasses && !stopping() && !late(); ++pass) {
        std::vector<SearchJob> jobs;
        try {
            if (finder.Search(kSearchReceives, kSearchReceiveMs) != 0) {
                for (const KS7000AddrInherit& record : finder.Cameras()) {
                    if (result.cameras.count(MacOf(record))) {
                        continue;
                    }
                    SearchJob job;
                    job.record = record;
                    const std::string named = record.IpText().c_str();
                    if (!SourceKnown(record)) {
                        job.addresses = {named};
                    } else {
                        const std::string source = record.SourceText().c_str();
                        // A sender may point the search at a few addresses
                        // of the workstation's networks, not at hundreds.
                        std::set<std::string>& asked = namedBySender[source];
                        if (named != source && record.namedLocal &&
                            (asked.count(named) || asked.size() < kSearchNamedPerSender)) {
                            asked.insert(named);
                            job.addresses.push_back(named);
                        }
                        job.addresses.push_back(source);
                    }
                    jobs.push_back(std::move(job));
                }
            }
        } catch (const GIdException& e) {
            observer.ShowError(e.what());
        } catch (const Exception& e) {
            observer.ShowError(e.message());
        }
        if (jobs.empty()) {
            continue;
        }
        // Addresses asked in this pass, by whichever camera came first.
        std::set<std::string> asked;
        // Each camera by one client, beside the others: an address where
        // nothing answers costs its time-outs once.
        std::atomic<std::size_t> next{0};
        OnThreads(std::min(threads, jobs.size()), [&] {
            std::unique_ptr<KS7000Client> client;
            SystemFlowClock pause;
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                SearchJob& job = jobs[i];
                if (stopping()) {
                    job.skipped = true;
                    continue;
                }
                if (late()) {
                    std::scoped_lock guard(lock);
                    skipped.insert(job.addresses.back());
                    job.skipped = true;
                    continue;
                }
                for (const std::string& address : job.addresses) {
                    int attempts = kSearchIdentifyAttempts;
                    {
                        std::scoped_lock guard(lock);
                        const auto state = known.find(address);
                        // An address that answered, or had all its
                        // attempts, or is asked for another camera of this
                        // pass, is not asked for this one.
                        if ((state != known.end() && state->second != AddressState::SilentOnce) ||
                            !asked.insert(address).second) {
                            job.sameAddress = address;
                            continue;
                        }
                        if (state != known.end()) {
                            attempts = 1;  // silent in an earlier pass
                        }
                    }
                    if (!client) {
                        client = makeClient();
                    }
                    client->SetIP(GString(address.c_str()));
                    bool answered = false;
                    try {
                        job.info =
                            IdentifyWithRetries(*client, attempts, FlowClock::Duration{0}, pause);
                        answered = true;
                    } catch (const GIdException&) {
                        // does not answer: not listed
                    } catch (...) {
                        job.error = ErrorText(std::current_exception());
                    }
                    std::scoped_lock guard(lock);
                    if (answered) {
                        known[address] = AddressState::Answered;
                        job.answered = address;
                        break;
                    }
                    known[address] =
                        known.count(address) ? AddressState::Spent : AddressState::SilentOnce;
                    // The address the reply named, when it was asked.
                    if (job.silentAt.empty()) {
                        job.silentAt = address;
                    }
                    if (!job.error.empty()) {
                        break;
                    }
                }
            }
        });
        for (SearchJob& job : jobs) {
            const MacAddress mac = MacOf(job.record);
            if (!job.error.empty()) {
                observer.ShowError(job.error);
            }
            if (job.skipped) {
                continue;
            }
            if (!job.info) {
                if (!job.silentAt.empty()) {
                    result.silent[mac] = job.silentAt;
                } else if (!job.sameAddress.empty()) {
                    ++result.sameAddress[job.sameAddress];
                }
                continue;
            }
            result.silent.erase(mac);
            KS7000AddrInherit record = job.record;
            unsigned a = 0, b = 0, c = 0, d = 0;
            if (std::sscanf(job.answered.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
                record.ip[0] = static_cast<std::uint8_t>(a);
                record.ip[1] = static_cast<std::uint8_t>(b);
                record.ip[2] = static_cast<std::uint8_t>(c);
                record.ip[3] = static_cast<std::uint8_t>(d);
            }
            const FoundCamera& camera =
                result.cameras.emplace(mac, FoundCamera{record, *job.info}).first->second;
            if (found) {
                found(camera);
            }
        }
    }
    result.skipped.assign(skipped.begin(), skipped.end());
    return result;
}
