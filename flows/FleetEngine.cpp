#include "flows/FleetEngine.h"

#include <algorithm>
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

SearchResult SearchFleet(CameraFinder& finder, const ClientFactory& makeClient, unsigned atOnce,
                         FlowObserver& observer, const FleetStop* stop,
                         const std::function<void(const FoundCamera&)>& found) {
    SearchResult result;
    const std::size_t threads = std::max(kSearchAtOnce, std::min(atOnce, kMaxCamerasAtOnce));
    for (int pass = 0; pass < kSearchPasses && !(stop && stop->Stopping()); ++pass) {
        std::vector<KS7000AddrInherit> records;
        try {
            if (finder.Search(kSearchReceives, kSearchReceiveMs) != 0) {
                for (const KS7000AddrInherit& record : finder.Cameras()) {
                    MacAddress mac;
                    std::copy(std::begin(record.mac), std::end(record.mac), mac.begin());
                    if (!result.cameras.count(mac)) {
                        records.push_back(record);
                    }
                }
            }
        } catch (const GIdException& e) {
            observer.ShowError(e.what());
        } catch (const Exception& e) {
            observer.ShowError(e.message());
        }
        // Each record by one client, beside the others: a record where
        // nothing answers costs its time-outs once.
        std::vector<std::optional<CameraInfo>> infos(records.size());
        std::vector<std::string> errors(records.size());
        std::atomic<std::size_t> next{0};
        if (records.empty()) {
            continue;
        }
        OnThreads(std::min(threads, records.size()), [&] {
            std::unique_ptr<KS7000Client> client = makeClient();
            SystemFlowClock clock;
            for (std::size_t i = next++; i < records.size(); i = next++) {
                client->SetIP(records[i].IpText());
                try {
                    infos[i] = IdentifyWithRetries(*client, kSearchIdentifyAttempts,
                                                   FlowClock::Duration{0}, clock);
                } catch (const GIdException&) {
                    // does not answer: not listed
                } catch (...) {
                    errors[i] = ErrorText(std::current_exception());
                }
            }
        });
        for (std::size_t i = 0; i < records.size(); ++i) {
            MacAddress mac;
            std::copy(std::begin(records[i].mac), std::end(records[i].mac), mac.begin());
            if (!errors[i].empty()) {
                observer.ShowError(errors[i]);
            }
            if (!infos[i]) {
                result.silent[mac] = records[i].IpText().c_str();
                continue;
            }
            result.silent.erase(mac);
            const FoundCamera& camera =
                result.cameras.emplace(mac, FoundCamera{records[i], *infos[i]}).first->second;
            if (found) {
                found(camera);
            }
        }
    }
    return result;
}
