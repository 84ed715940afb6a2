// The window on the fleet engine: the runs over the ticked cameras and the
// search happen on worker threads; their events come back queued and are
// shown here, on the window's thread.
#include <QAction>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <system_error>

#include "app/ShownText.h"
#include "app/TTntForm1.h"
#include "flows/FleetSteps.h"
#include "flows/RunPlan.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/ThreadStart.h"

namespace {

// A camera the search found, as the record keeps it.
kestrel::record::CameraFacts FoundFacts(const FoundCamera& found) {
    FleetCamera camera;
    camera.ip = found.record.IpText().c_str();
    CameraReport report;
    MacAddress mac;
    std::copy(std::begin(found.record.mac), std::end(found.record.mac), mac.begin());
    report.mac = mac;
    report.before = found.info;
    return RecordFacts(camera, report, false);
}

// A clock the test hands in, shared by the workers one call at a time.
class SharedClock : public FlowClock {
public:
    SharedClock(FlowClock& clock, std::mutex& lock) : clock_(clock), lock_(lock) {}
    TimePoint Now() override {
        std::scoped_lock guard(lock_);
        return clock_.Now();
    }
    void Sleep(Duration duration) override {
        std::scoped_lock guard(lock_);
        clock_.Sleep(duration);
    }

private:
    FlowClock& clock_;
    std::mutex& lock_;
};

// The search's errors, shown on the window's thread.
class PostedObserver : public FlowObserver {
public:
    explicit PostedObserver(std::function<void(std::function<void()>)> post)
        : post_(std::move(post)) {}
    void ShowError(const std::string& text) override {
        post_([shown = shown, text] { shown(text); });
    }
    void ShowStatus(const std::string&, StatusColour) override {}
    void SetProgress(int) override {}
    std::function<void(const std::string&)> shown;

private:
    std::function<void(std::function<void()>)> post_;
};

}  // namespace

// Hands the engine's events to the window's thread, in the order they came.
class TTntForm1::RunEvents : public FleetEvents {
public:
    explicit RunEvents(TTntForm1& window, std::size_t cameras)
        : window_(window), percents_(cameras) {
        for (auto& percent : percents_) {
            percent = -1;
        }
    }
    void Started(std::size_t index) override {
        window_.Post([w = &window_, index] { w->RunStarted(index); });
    }
    void Status(std::size_t index, const std::string& text, StatusColour colour) override {
        window_.Post([w = &window_, index, text, colour] { w->RunStatus(index, text, colour); });
    }
    void Progress(std::size_t index, int percent) override {
        // Only changes: an upload reports every block.
        if (percents_[index].exchange(percent) != percent) {
            window_.Post([w = &window_, index, percent] { w->RunProgress(index, percent); });
        }
    }
    void Finished(std::size_t index, const CameraReport& report) override {
        window_.Post([w = &window_, index, report] { w->RunCameraFinished(index, report); });
    }
    void RunFinished(const std::vector<CameraReport>&, const FleetCounts& counts) override {
        window_.Post([w = &window_, counts] { w->RunEnded(counts); });
    }

private:
    TTntForm1& window_;
    std::vector<std::atomic<int>> percents_;
};

void TTntForm1::Post(std::function<void()> call) {
    std::scoped_lock guard(postedLock_);
    posted_.push_back(std::move(call));
    if (!postedPending_) {
        postedPending_ = true;
        QMetaObject::invokeMethod(
            this, [this] { RunPosted(); }, Qt::QueuedConnection);
    }
}

void TTntForm1::RunPosted() {
    {
        // Calls posted from now on ask for a pass of their own, also one
        // that runs inside a call below that waits in the event loop.
        std::scoped_lock guard(postedLock_);
        postedPending_ = false;
    }
    // A few milliseconds' share per pass: input and timers get their turn
    // between, however many events a run of many cameras sends.
    constexpr qint64 kPassMs = 8;
    QElapsedTimer pass;
    pass.start();
    while (!pass.hasExpired(kPassMs)) {
        std::function<void()> call;
        {
            std::scoped_lock guard(postedLock_);
            if (posted_.empty()) {
                break;
            }
            // One at a time: a pass inside a call finds the rest in order.
            call = std::move(posted_.front());
            posted_.pop_front();
        }
        call();
    }
    cameras.Flush();
    std::scoped_lock guard(postedLock_);
    if (!posted_.empty() && !postedPending_) {
        postedPending_ = true;
        QMetaObject::invokeMethod(
            this, [this] { RunPosted(); }, Qt::QueuedConnection);
    }
}

std::unique_ptr<FlowClock> TTntForm1::WorkerClock() {
    if (clockGiven_) {
        return std::make_unique<SharedClock>(*services_.clock, clockLock_);
    }
    return std::make_unique<SystemFlowClock>();
}

std::unique_ptr<KS7000Client> TTntForm1::WorkerClient() {
    // As the window's own client is set up.
    std::unique_ptr<KS7000Client> worker =
        MakeCameraClient(services_.cameraPort, client.Pool().Timeout());
    worker->SetTransferTimeout(client.TransferTimeout());
    return worker;
}

void TTntForm1::SetCamerasAtOnce(unsigned count) {
    camerasAtOnce_ = std::clamp(count, 1u, kMaxCamerasAtOnce);
}

void TTntForm1::CamerasAtOnce1Click() {
    bool ok = false;
    const int chosen = QInputDialog::getInt(this, "Cameras at once",
                                            "Cameras at once:", static_cast<int>(camerasAtOnce_), 1,
                                            static_cast<int>(kMaxCamerasAtOnce), 1, &ok);
    if (ok) {
        SetCamerasAtOnce(static_cast<unsigned>(chosen));
    }
}

namespace {

// A camera of the list as a run takes it, with its record.
FleetCamera ListedTarget(const TTntForm1::Camera& camera) {
    FleetCamera target;
    target.ip = camera.IpText().c_str();
    MacAddress mac;
    std::copy(std::begin(camera.mac), std::end(camera.mac), mac.begin());
    target.mac = mac;
    target.before = camera.info;
    return target;
}

}  // namespace

TTntForm1::RunTargets TTntForm1::TickedTargets() {
    RunTargets targets;
    // In the list's order as shown, the rows the filter hides among them.
    std::vector<int> ticked;
    for (int row = 0; row < cameras.Count(); ++row) {
        if (cameras.Ticked(row)) {
            ticked.push_back(row);
        }
    }
    if (ticked.empty()) {
        // An address left in the boxes is no choice: only one typed since
        // the last tick is.
        if (!addressTyped_) {
            throw Exception(kNoTarget);
        }
        const std::string typed = AddressText(ReadAddress());
        for (int row = 0; row < cameras.Count(); ++row) {
            if (typed == cameras.At(row).IpText().c_str()) {
                targets.cameras.push_back(ListedTarget(cameras.At(row)));
                targets.rows.push_back(&cameras.At(row));
                return targets;
            }
        }
        FleetCamera camera;
        camera.ip = typed;
        camera.typed = true;
        targets.cameras.push_back(camera);
        targets.rows.push_back(nullptr);
        return targets;
    }
    for (const int row : shownCameras.InOrder(std::move(ticked))) {
        const Camera& camera = cameras.At(row);
        targets.cameras.push_back(ListedTarget(camera));
        targets.rows.push_back(&camera);
    }
    return targets;
}

void TTntForm1::ConfirmRun(const std::string& action, const RunTargets& targets,
                           const std::string& source) {
    const std::size_t n = targets.cameras.size();
    // Ticked rows, or the one address typed.
    const bool ticked = cameras.TickedCount() > 0;
    const std::string named = ticked ? std::to_string(n) + " ticked" : targets.cameras[0].ip;
    const std::string whom =
        ticked ? std::to_string(n) + (n == 1 ? " ticked camera" : " ticked cameras")
               : "the camera at " + targets.cameras[0].ip;
    // File names are outside text: shown as they are, never as markup.
    if (!services_.messageBoxes->ConfirmRun(
            this, ShownText(action + " (" + named + ")"),
            ShownText(action + " on " + whom + " with " + source + "?"))) {
        throw Exception("canceled");
    }
}

void TTntForm1::BeginRun() {
    runActive_ = true;
    closeAfterRun_ = false;
    stop_.Reset();
    runStarted_ = 0;
    runDone_ = 0;
    runWarnings_.clear();
    EnableControls(false);
    for (QAction* item : {Findcameras1, Firmware1, FirmwareFolder1, Hardware1, HardwareFolder1,
                          Save1, Load1, CamerasAtOnce1}) {
        item->setEnabled(false);
    }
    Button5->setEnabled(false);
    TntButton2->setEnabled(false);
    StopButton->setEnabled(true);
    StopButton->show();
    // Rows stay where they are while results come in; sorted at the end.
    shownCameras.setDynamicSortFilter(false);
}

void TTntForm1::EndRun() {
    runActive_ = false;
    shownCameras.setDynamicSortFilter(true);
    shownCameras.invalidate();
    ShowRecordedResults();
    EnableControls(true);
    for (QAction* item : {Findcameras1, Firmware1, FirmwareFolder1, Hardware1, HardwareFolder1,
                          Save1, Load1, CamerasAtOnce1}) {
        item->setEnabled(true);
    }
    Button5->setEnabled(true);
    TntButton2->setEnabled(true);
    StopButton->hide();
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        closing = true;
        close();
    }
}

void TTntForm1::StartRun(RunTargets targets, RunPlan plan, bool totals) {
    for (const FleetCamera& camera : targets.cameras) {
        if (camera.typed) {
            plan.AddTyped(camera.ip);
        } else {
            plan.AddFound(camera.ip, camera.mac.value_or(MacAddress{}),
                          camera.before.value_or(CameraInfo{}));
        }
    }
    plan.Prepare(services_.arp.get());
    run_ = std::move(targets);
    runShowsTotals_ = totals;
    // The last run's totals are not this one's.
    ShowError("");
    typedFailure_.clear();
    BeginRun();
    SetProgress(0);
    runEvents_ = std::make_unique<RunEvents>(*this, run_.cameras.size());
    FleetOptions options;
    options.atOnce = camerasAtOnce_;
    options.makeClient = [this] { return WorkerClient(); };
    options.makeClock = [this] { return WorkerClock(); };
    options.recorder = recorder_;
    engine_ = std::make_unique<FleetEngine>(options, *runEvents_, stop_);
    engine_->Start(plan);
}

void TTntForm1::StopClick() {
    if (!runActive_) {
        return;
    }
    stop_.Stop();
    StopButton->setEnabled(false);
    ShowStatus("stopping: " + std::to_string(stop_.Running()) + " cameras finishing",
               StatusColour::Blue);
}

void TTntForm1::RunStarted(std::size_t index) {
    ++runStarted_;
    if (camerasAtOnce_ == 1) {
        TntLabel1->setText(QString("camera %1 of %2").arg(index + 1).arg(run_.cameras.size()));
    }
    if (const Camera* camera = run_.rows[index]) {
        cameras.SetMessage(*camera, std::string());
    }
}

void TTntForm1::RunStatus(std::size_t index, const std::string& text, StatusColour colour) {
    const Camera* camera = run_.rows[index];
    if (camera && !text.empty()) {
        cameras.SetMessage(*camera, text);
    }
    // One camera at a time has the status line to itself.
    if (camerasAtOnce_ == 1 && !stop_.Stopping()) {
        ShowStatus(text, colour);
    }
}

void TTntForm1::RunProgress(std::size_t index, int percent) {
    if (const Camera* camera = run_.rows[index]) {
        cameras.SetPercent(*camera, percent);
    }
    if (camerasAtOnce_ == 1) {
        SetProgress(percent);
    }
}

void TTntForm1::RunWarning(std::size_t index, const std::string& text) {
    if (text.empty()) {
        runWarnings_.erase(index);
    } else {
        runWarnings_.insert(index);
        ShowWarning(text);
    }
    if (runWarnings_.empty()) {
        ShowWarning("");
    }
}

void TTntForm1::RunCameraFinished(std::size_t index, const CameraReport& report) {
    const Camera* camera = run_.rows[index];
    if (!camera && report.before && report.mac) {
        // A typed camera joins the list once it answered, ticked.
        KS7000AddrInherit record;
        const Address bytes = [&] {
            Address a{};
            unsigned parts[4] = {};
            std::sscanf(run_.cameras[index].ip.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1],
                        &parts[2], &parts[3]);
            for (int i = 0; i < 4; ++i) {
                a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i]);
            }
            return a;
        }();
        std::copy(bytes.begin(), bytes.end(), record.ip);
        std::copy(report.mac->begin(), report.mac->end(), record.mac);
        camera = &AddRow(Camera(record, *report.before));
        cameras.SetTicked(*camera, true);
        ShowAddress(*camera);
        run_.rows[index] = camera;
    }
    if (camera) {
        if (report.after) {
            cameras.SetInfo(*camera, *report.after);
        } else if (report.before) {
            cameras.SetInfo(*camera, *report.before);
        }
        // Adding a camera by its address is no run of a flow: no result.
        if (runShowsTotals_) {
            cameras.SetReport(*camera, report, true);
        }
        UpdateRow(*camera);
    }
    if (!camera) {
        typedFailure_ = report.message;
    }
    if (report.badInput) {
        services_.messageBoxes->ShowErrorBox(this, windowTitle(), ShownText(report.message));
    }
    // Progress is cameras that ended, not those a Stop wrote off.
    if (!IsNotBegun(report.result)) {
        ++runDone_;
    }
    if (camerasAtOnce_ > 1 && !run_.cameras.empty()) {
        TntLabel1->setText(QString("%1 of %2 cameras done").arg(runDone_).arg(run_.cameras.size()));
        SetProgress(static_cast<int>(runDone_ * 100 / run_.cameras.size()));
    }
}

void TTntForm1::RunEnded(const FleetCounts& counts) {
    if (engine_) {
        engine_->Wait();
    }
    if (camerasAtOnce_ > 1 && counts.total > 0) {
        SetProgress(static_cast<int>(runDone_ * 100 / counts.total));
    }
    const bool typedOnly = run_.rows.size() == 1 && run_.cameras[0].typed;
    if (typedOnly && !run_.rows[0]) {
        // The typed camera did not answer: it is not added, and its reason
        // is the run's end.
        ShowError(typedFailure_);
    } else if (runShowsTotals_) {
        ShowStatus(TotalsText(counts), counts.failed > 0 ? StatusColour::Red : StatusColour::Blue);
    } else {
        ShowError("");
    }
    EndRun();
}

namespace {

QString FoundText(std::size_t found) {
    return QString("%1 %2 found").arg(found).arg(found == 1 ? "camera" : "cameras");
}

}  // namespace

void TTntForm1::SearchFound(const FoundCamera& found) {
    ++searchFound_;
    TntLabel1->setText("searching: " + FoundText(searchFound_));
    const auto [camera, added] = cameras.Insert(Camera(found.record, found.info));
    if (!added) {
        cameras.Found(*camera, found.record, found.info);
    }
}

void TTntForm1::SearchEnded() {
    if (searchThread_.joinable()) {
        searchThread_.join();
    }
    cameras.SearchEnded();
    TntLabel1->setText(FoundText(searchFound_));
    EndRun();
}

void TTntForm1::TntButton4Click() {
    if (runActive_) {
        return;
    }
    BeginRun();
    // What an earlier run left on the status line is not this search's.
    ShowError("");
    searchFound_ = 0;
    TntLabel1->setText("searching");
    // Cameras listed before stay, grey, until the search finds them again.
    cameras.SearchBegins();
    FillList();
    const unsigned atOnce = camerasAtOnce_;
    try {
        StartSearch(atOnce);
    } catch (const std::system_error&) {
        // No thread, no search: the run ends as a search that found nothing.
        ShowError("cannot start the search: " + ErrorText(std::current_exception()));
        EndRun();
    }
}

void TTntForm1::StartSearch(unsigned atOnce) {
    searchThread_ = StartThread([this, atOnce] {
        PostedObserver observer([this](std::function<void()> call) { Post(std::move(call)); });
        observer.shown = [this](const std::string& text) { ShowError(text); };
        try {
            phantomIps.Prepare();
            SetCameraFinder search(finder);
            SearchLimits limits;
            limits.clock = services_.clock.get();
            const SearchResult result = SearchFleet(
                search, [this] { return WorkerClient(); }, atOnce, observer, &stop_,
                [this](const FoundCamera& found) {
                    if (recorder_) {
                        recorder_->NoteCamera(FoundFacts(found));
                    }
                    Post([this, found] { SearchFound(found); });
                },
                limits);
            // What the search left out goes into the log box.
            for (const std::string& line : SearchLeftovers(result, limits.deadline, false)) {
                Post([this, line] { Memo->appendPlainText(QString::fromStdString(line)); });
            }
        } catch (...) {
            const std::string text = ErrorText(std::current_exception());
            Post([this, text] { ShowError(text); });
        }
        Post([this] { SearchEnded(); });
    });
}

void TTntForm1::Button5Click() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        // The typed address, whatever is ticked: adding it is this button's
        // one purpose.
        const std::string typed = AddressText(ReadAddress());
        if (IsListed(typed)) {
            return;
        }
        // The camera added is the one ticked, as a list refilled for it.
        cameras.TickAll(false);
        RunTargets targets;
        FleetCamera camera;
        camera.ip = typed;
        camera.typed = true;
        targets.cameras.push_back(camera);
        targets.rows.push_back(nullptr);
        RunPlan plan("identify");
        plan.Work(IdentifyStep());
        StartRun(std::move(targets), std::move(plan), false);
    });
}
