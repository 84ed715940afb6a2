/*
 * Runs one step over a list of cameras on several worker threads and reports what became of each
 * camera and of the whole run. Start fills the shared lists and launches the workers; each worker
 * draws the next index, takes that camera through RunCamera and Finish, and the last one out calls
 * CloseRun. A report belongs to the worker that drew its index until finished_ is set under lock_;
 * after that the counting may read it. The stop flags are polled, so a stop takes effect where a
 * step or RunCamera asks for it.
 */
#include "flows/FleetEngine.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "flows/Identify.h"
#include "flows/RunPlan.h"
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
        // An empty text stays empty instead of becoming a bare "Error: ".
        events_.Status(index_, text.empty() ? text : "Error: " + text, StatusColour::Red);
    }
    void ShowStatus(const std::string& text, StatusColour colour) override {
        events_.Status(index_, text, colour);
    }
    void SetProgress(int percent) override {
        // Kept in the report as well, so the Finished event still carries the last progress; 120
        // is stored and shown as 100.
        report_.percent = std::clamp(percent, 0, 100);
        events_.Progress(index_, report_.percent);
    }
    // Only a cut-short run ends a wait. FirmwareUpgrade asks Stopping between words but Closing
    // while it verifies, so a plain stop lets a camera that already got its restart command be
    // verified to the end.
    bool Closing() const override { return stop_.CutShortAsked(); }
    bool Stopping() const override { return stop_.Stopping(); }

private:
    std::size_t index_;
    FleetEvents& events_;
    const FleetStop& stop_;
    CameraReport& report_;
};

}  // namespace

CameraReport ReportBefore(const FleetCamera& camera) {
    CameraReport report;
    report.ip = camera.ip;
    report.mac = camera.mac;
    report.before = camera.before;
    return report;
}

void FleetCounts::Add(CameraResult result) {
    if (IsSuccess(result)) {
        ++succeeded;
    } else if (IsFailed(result)) {
        ++failed;
        // Cameras not begun are a part of the failed ones, not a fourth group: succeeded, failed
        // and skipped together give the number of reports added.
        notStarted += IsNotBegun(result) ? 1u : 0u;
    } else {
        ++skipped;
    }
}

FleetCounts CountReports(const std::vector<CameraReport>& reports,
                         std::chrono::milliseconds elapsed) {
    FleetCounts counts;
    counts.total = reports.size();
    counts.done = reports.size();
    counts.elapsed = elapsed;
    for (const CameraReport& report : reports) {
        counts.Add(report.result);
    }
    return counts;
}

// Two successes, one error and two cameras not begun read "5 cameras: 2 succeeded, 3 failed (2 not
// started), 0 skipped".
std::string TotalsText(const FleetCounts& counts) {
    return std::to_string(counts.total) + (counts.total == 1 ? " camera: " : " cameras: ") +
           std::to_string(counts.succeeded) + " succeeded, " + std::to_string(counts.failed) +
           " failed" +
           (counts.notStarted > 0 ? " (" + std::to_string(counts.notStarted) + " not started)"
                                  : std::string()) +
           ", " + std::to_string(counts.skipped) + " skipped";
}

std::unique_ptr<KS7000Client> MakeCameraClient(std::uint16_t port, unsigned timeoutMs) {
    std::unique_ptr<KS7000Client> client;
    {
        // Workers build their clients at the same time, and std::rand need not be free of data
        // races. The settings below need no lock, as no other thread has this client yet.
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
    // Empty functions get defaults here, so later code calls all three without a check. A supplied
    // makeClient or makeClock runs on the worker threads, possibly several at once.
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
    // Destroying a joinable std::thread ends the program, so a run still held here is cut short
    // and joined first.
    if (!workers_.empty()) {
        stop_.CutShort();
        Wait();
    }
}

void FleetEngine::Start(std::vector<FleetCamera> cameras, CameraStep step) {
    // Workers of an earlier run still use the lists replaced below, so they have to be out first.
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
    // Three cameras with atOnce 8 get three threads. An empty list still gets one, which finds no
    // work and closes the run, so RunFinished comes in that case too.
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(options_.atOnce, cameras_.size()));
    // Set to the full number before the first thread starts; counted up thread by thread, a quick
    // worker could reach zero and close the run early.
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
        // Takes off the threads that never started. With 4 planned and 2 started, an old value of
        // 2 means both workers have left without seeing zero, so the run is closed here; a higher
        // value leaves that to the last worker.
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

void FleetEngine::Start(const RunPlan& plan) {
    // The earlier run has to end before its kind is overwritten; the Wait inside the other Start
    // then finds nothing to join.
    Wait();
    options_.kind = plan.Kind();
    Start(plan.Cameras(), plan.Step());
}

std::vector<CameraReport> FleetEngine::Run(const RunPlan& plan) {
    Start(plan);
    return Wait();
}

void FleetEngine::Worker() {
    for (;;) {
        // The atomic step hands each index to one worker. After a stop the remaining indexes are
        // still drawn, so every camera gets a report.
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

// Reached once per run, by whoever brings workersLeft_ to zero. That is usually a worker thread,
// so a RunFinished handler must not call Wait or Start: the thread would join itself.
void FleetEngine::CloseRun() {
    FleetCounts counts;
    {
        std::scoped_lock guard(lock_);
        counts = CountsLocked();
    }
    if (options_.recorder) {
        using kestrel::record::RunEnd;
        // Being cut short outranks a plain stop. A run ended by a report's endsRun alone is
        // recorded as Finished, since neither flag is set.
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
    report = ReportBefore(camera);
    // Refused and skipped cameras are settled before the stop flags are looked at, so they keep
    // their own reason in a stopped run. These early exits send Finished without Started.
    if (!camera.refused.empty()) {
        report.result = CameraResult::Error;
        report.message = camera.refused;
        Finish(index);
        return;
    }
    if (!camera.skipped.empty()) {
        report.result = CameraResult::LeftOut;
        report.message = camera.skipped;
        Finish(index);
        return;
    }
    if (stop_.Stopping() || endRun_.load()) {
        report.result = stop_.CutShortAsked() ? CameraResult::NotBegunInterrupted
                        : stop_.Stopping()    ? CameraResult::NotBegunStopped
                                              : CameraResult::NotBegunAfterFailure;
        report.message = NotBegunMessage(report.result);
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
        // Made inside the try, so a failing factory or a bad address costs this camera only.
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
                // Caught by the handler below, which puts this text into the report.
                throw GException(IdentifyFailureText(e).c_str());
            }
        }
        // Comes after identification, so the report already holds what a typed camera answered.
        events_.Begun(index, report);
        CameraWork work{index, camera, *client, *clock, observer, report};
        step_(work);
    } catch (...) {
        // An exception leaving a worker would end the program; here it becomes this camera's
        // result and the worker goes on to the next.
        report.result = CameraResult::Error;
        report.message = ErrorText(std::current_exception());
        observer.ShowStatus(report.message, StatusColour::Red);
    }
    // A camera whose wait the user cut short did not reach its end.
    if (stop_.CutShortAsked() && !report.Succeeded() &&
        report.result != CameraResult::InterruptedAfterRestart) {
        report.result = CameraResult::Interrupted;
    }
    // Cameras already running carry on; those drawn later are reported as NotBegunAfterFailure.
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
        // Counted under the same lock as the update, so the numbers include this camera. The
        // recorder and the events are called after the lock is released.
        counts = CountsLocked();
    }
    // Committed before anyone hears of it: what was shown as done is kept.
    if (options_.recorder) {
        options_.recorder->CameraFinished(index, cameras_[index], reports_[index]);
    }
    events_.Finished(index, reports_[index]);
    events_.Counts(counts);
}

// The caller holds lock_, which guards done_ and finished_.
FleetCounts FleetEngine::CountsLocked() const {
    FleetCounts counts;
    counts.total = cameras_.size();
    counts.done = done_;
    counts.left = counts.total - counts.done;
    // Reports of cameras not done yet hold their initial "error".
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        if (finished_[i]) {
            counts.Add(reports_[i].result);
        }
    }
    counts.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.now() - started_);
    if (counts.done > 0) {
        // Assumes the rest goes at the pace so far: 4 of 10 done after 60 s gives 60 * 6 / 4 = 90
        // s. With none done there is no pace, and the division would be by zero.
        counts.estimatedLeft =
            counts.elapsed * static_cast<long>(counts.left) / static_cast<long>(counts.done);
    }
    return counts;
}
