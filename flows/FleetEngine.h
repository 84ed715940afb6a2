#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/KS7000Client.h"
#include "discovery/SetCamera.h"
#include "flows/CameraResult.h"
#include "flows/FleetRecord.h"
#include "flows/FlowClock.h"
#include "flows/FlowObserver.h"

// The work of one step on many cameras: up to N cameras at once, each on a
// worker thread with a camera client of its own, reported camera by camera.
// The window and the command-line tool are two front ends of it.

using CameraInfo = KS7000ClientInherit1::Camera;
using MacAddress = KS7000Client::MacAddress;

// Asked from any thread. Stop lets every camera in flight reach its next safe
// point and begins no further camera; cutting short also ends the waits.
class FleetStop {
public:
    void Stop() { stopping_ = true; }
    void CutShort() {
        stopping_ = true;
        cut_ = true;
    }
    bool Stopping() const { return stopping_.load(); }
    bool CutShortAsked() const { return cut_.load(); }
    // Cameras at work right now.
    int Running() const { return running_.load(); }
    void Reset() {
        stopping_ = false;
        cut_ = false;
    }

private:
    friend class FleetEngine;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> running_{0};
};

// One camera of a run.
struct FleetCamera {
    std::string ip;
    std::optional<MacAddress> mac;
    std::optional<CameraInfo> before;
    // Given by its address alone: identified first, as the window adds a
    // typed address.
    bool typed = false;
    // Decided before any work (a camera that was not found): the camera
    // ends as "error" with this message, and no step runs.
    std::string refused;
    // Left out by a selection before any work: the camera ends "skipped"
    // with this message; no client is made and no step runs.
    std::string skipped;
};

// What became of one camera: everything a front end shows of it.
struct CameraReport {
    CameraResult result = CameraResult::Error;
    std::string message;
    // The address the camera was worked at; empty for one not found.
    std::string ip;
    std::optional<MacAddress> mac;
    std::optional<CameraInfo> before;
    std::optional<CameraInfo> after;
    std::string file;
    // Size and SHA-256 of the file's bytes as the step read and sent them.
    std::optional<kestrel::record::FileFacts> fileFacts;
    // The last percentage shown: how far the camera got.
    int percent = 0;
    // Words or registers confirmed of how many, where a step counts them,
    // and whether one more may have reached the camera unconfirmed.
    std::optional<unsigned> confirmed;
    std::optional<unsigned> total;
    bool nextMayHaveLanded = false;
    // Set by a step whose failure points at its input (an image two attempts
    // could not apply): no further camera is begun.
    bool endsRun = false;
    // The input file proved unusable on this camera: a front end says so
    // loudly, also when the run goes on with other files.
    bool badInput = false;

    bool Succeeded() const { return IsSuccess(result); }
    bool Skipped() const { return IsSkipped(result); }
    bool Failed() const { return IsFailed(result); }
    // The text of the result column: "not started (stopped)" for a camera
    // never begun after Stop.
    std::string ResultText() const { return CameraResultText(result, message); }
};

// A camera's report before any work: what the run knew of it.
CameraReport ReportBefore(const FleetCamera& camera);

// The overall counts of a run.
struct FleetCounts {
    std::size_t total = 0;
    std::size_t done = 0;
    std::size_t succeeded = 0;
    // Failed by the one rule, those never begun among them.
    std::size_t failed = 0;
    std::size_t notStarted = 0;
    std::size_t skipped = 0;
    std::size_t left = 0;
    std::chrono::milliseconds elapsed{0};
    // From the pace so far; none before the first camera finished.
    std::optional<std::chrono::milliseconds> estimatedLeft;

    // One camera ended: counted as succeeded, skipped or failed.
    void Add(CameraResult result);
};

// The counts of cameras that all ended.
FleetCounts CountReports(const std::vector<CameraReport>& reports,
                         std::chrono::milliseconds elapsed);

// "200 cameras: 197 succeeded, 2 failed, 1 skipped"; cameras a Stop left
// unbegun are among the failed: "... 45 failed (43 not started) ...".
std::string TotalsText(const FleetCounts& counts);

// What the engine tells while it works. Called on the engine's worker
// threads, one camera's events in order; a front end hands them on to its
// own thread.
class FleetEvents {
public:
    virtual ~FleetEvents() = default;
    virtual void Started(std::size_t /*index*/) {}
    // The camera is known before its step: a typed camera identified, with
    // its MAC address when learned.
    virtual void Begun(std::size_t /*index*/, const CameraReport& /*report*/) {}
    virtual void Status(std::size_t /*index*/, const std::string& /*text*/, StatusColour) {}
    virtual void Progress(std::size_t /*index*/, int /*percent*/) {}
    virtual void Finished(std::size_t /*index*/, const CameraReport& /*report*/) {}
    virtual void Counts(const FleetCounts& /*counts*/) {}
    // The last event of a run, after every camera finished.
    virtual void RunFinished(const std::vector<CameraReport>& /*reports*/,
                             const FleetCounts& /*counts*/) {}
};

// What a step is given for one camera. It fills `report` (result, message,
// the camera's record after) and reports through `observer`.
struct CameraWork {
    std::size_t index;
    const FleetCamera& camera;
    KS7000Client& client;
    FlowClock& clock;
    FlowObserver& observer;
    CameraReport& report;
};
using CameraStep = std::function<void(CameraWork& work)>;

using ClientFactory = std::function<std::unique_ptr<KS7000Client>()>;
using ClockFactory = std::function<std::unique_ptr<FlowClock>()>;

// A camera client for the given port and time-out. Clients are made one at
// a time: each seeds its image session number from std::rand.
std::unique_ptr<KS7000Client> MakeCameraClient(std::uint16_t port, unsigned timeoutMs);

struct FleetOptions {
    // Cameras at work at once; 1 walks them in the list's order.
    unsigned atOnce = 1;
    ClientFactory makeClient;  // default: port 69, 1000 ms
    ClockFactory makeClock;    // default: the system clock
    // A typed camera learns its MAC address from a picture.
    bool learnMac = true;
    // Where elapsed time comes from; default the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Where the run is recorded, and under what kind; none: not recorded.
    std::shared_ptr<FleetRecorder> recorder;
    std::string kind;
};

inline constexpr unsigned kMaxCamerasAtOnce = 64;

class RunPlan;

class FleetEngine {
public:
    FleetEngine(FleetOptions options, FleetEvents& events, FleetStop& stop);
    // Cuts short whatever still runs and waits for it.
    ~FleetEngine();
    FleetEngine(const FleetEngine&) = delete;
    FleetEngine& operator=(const FleetEngine&) = delete;

    // Begins the run on worker threads and returns at once. A step's
    // exception becomes its camera's error. Workers the system refuses to
    // start leave their cameras to the others; when none starts, the run
    // takes place here before Start returns.
    void Start(std::vector<FleetCamera> cameras, CameraStep step);
    // The plan's cameras and work, recorded under its kind.
    void Start(const RunPlan& plan);
    // Waits for the run's end; returns the reports in the cameras' order.
    std::vector<CameraReport> Wait();
    // Start and Wait.
    std::vector<CameraReport> Run(std::vector<FleetCamera> cameras, CameraStep step);
    std::vector<CameraReport> Run(const RunPlan& plan);
    bool Busy() const { return busy_.load(); }

private:
    void Worker();
    void CloseRun();
    void RunCamera(std::size_t index);
    void Finish(std::size_t index);
    FleetCounts CountsLocked() const;

    FleetOptions options_;
    FleetEvents& events_;
    FleetStop& stop_;
    std::vector<FleetCamera> cameras_;
    CameraStep step_;
    std::vector<CameraReport> reports_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> endRun_{false};
    std::atomic<bool> busy_{false};
    std::atomic<unsigned> workersLeft_{0};
    mutable std::mutex lock_;
    std::size_t done_ = 0;
    std::vector<bool> finished_;
    std::chrono::steady_clock::time_point started_{};
};
