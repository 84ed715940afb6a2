/*
 * Builds the functions that do one camera's share of a run. Each factory captures its inputs, and
 * the function it returns works through the client, observer and clock of a CameraWork and leaves
 * what happened in work.report. The firmware and hardware steps translate the outcome of a flow
 * object into that report; the save, load and picture steps let exceptions pass to the caller and
 * set Success only once their work is done. FolderStep and SelectStep wrap other steps and decide
 * camera by camera whether the inner one runs. Captured values serve every camera a step is given,
 * so they are read and not changed, except for the state FolderStep guards with a mutex.
 */
#include "flows/FleetSteps.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "flows/FirmwareUpgrade.h"
#include "flows/HardwareUpgrade.h"
#include "flows/Identify.h"
#include "foundation/GException.h"

// Sends nothing: the record the engine left in report.before is copied to after, and stays empty
// there if it was empty before.
CameraStep IdentifyStep() {
    return [](CameraWork& work) {
        work.report.result = CameraResult::Success;
        work.report.after = work.report.before;
    };
}

// Each call makes a new client with the port already set, so cameras worked at the same time do
// not share one.
WebClientFactory WebClientsOn(std::uint16_t port) {
    return [port]() -> std::unique_ptr<HttpClient> {
        auto web = std::make_unique<HttpClientReal>();
        web->SetPort(port);
        return web;
    };
}

CameraStep FirmwareStep(LoadedFirmware file, WebClientFactory makeWebClient) {
    return [file = std::move(file), makeWebClient = std::move(makeWebClient)](CameraWork& work) {
        const std::vector<std::uint32_t>& words = file.words;
        const std::string& path = file.path;
        work.report.file = path;
        work.report.fileFacts = file.facts;
        // An empty factory falls back to a plain HttpClientReal. The client is declared before the
        // flow that refers to it, so it is destroyed after it.
        const std::unique_ptr<HttpClient> web =
            makeWebClient ? makeWebClient() : std::make_unique<HttpClientReal>();
        FirmwareUpgrade flow(work.client, *web, work.observer, work.clock);
        // The address goes in as a function, so the flow reads work.camera.ip at the moment it
        // needs it and not a copy taken here.
        const FirmwareOutcome outcome = flow.Run(words, path, [&work] { return work.camera.ip; });
        work.report.result = outcome.success   ? CameraResult::Success
                             : outcome.stopped ? CameraResult::Stopped
                                               : CameraResult::Error;
        work.report.message = outcome.message;
        // Without a new record from the flow, the report's after stays as it was.
        if (outcome.info) {
            work.report.after = *outcome.info;
        }
        work.report.confirmed = static_cast<unsigned>(outcome.confirmed);
        work.report.total = static_cast<unsigned>(outcome.total);
        work.report.nextMayHaveLanded = outcome.nextMayHaveLanded;
        // Cut short: a camera whose restart command went out may run either
        // firmware; one cut off among its words keeps its old one.
        if (!outcome.success && work.observer.Closing()) {
            // Replaces the Stopped or Error chosen above. The restart is tested first because it
            // outweighs how far the words got; when neither flag is set, the flow's own message
            // stays.
            work.report.result = CameraResult::Interrupted;
            if (outcome.restartSent) {
                work.report.result = CameraResult::InterruptedAfterRestart;
                work.report.message = kInterruptedAfterRestart;
            } else if (outcome.amongWords) {
                work.report.message = kInterruptedWhileWriting +
                                      FirmwareNotRestartedText(outcome.confirmed, outcome.total,
                                                               outcome.nextMayHaveLanded);
            }
        }
    };
}

CameraStep HardwareStep(std::string path, WarningFunction warning) {
    return [path = std::move(path), warning = std::move(warning)](CameraWork& work) {
        work.report.file = path;
        // The callback holds work and warning by reference, which is sound because the flow is
        // local and ends before either of them.
        HardwareUpgrade flow(work.client, work.observer, work.clock,
                             [&work, &warning](const std::string& text) {
                                 if (warning) {
                                     warning(work.index, text);
                                 } else if (!text.empty()) {
                                     // With no warning function the text goes to the status line.
                                     // The empty text, which means hide, is dropped so that it
                                     // does not replace the status shown at the time.
                                     work.observer.ShowStatus(text, StatusColour::Blue);
                                 }
                             });
        const HardwareOutcome outcome = flow.Run(
            path, [&work] { return work.camera.ip; }, work.report.mac.value_or(MacAddress{}));
        // These facts describe the bytes the flow read for its upload, not the file as it may be
        // on disk by now.
        work.report.fileFacts = outcome.sent;
        if (outcome.info) {
            work.report.after = *outcome.info;
        }
        work.report.message = outcome.message;
        switch (outcome.result) {
            case HardwareResult::Success:
                work.report.result = CameraResult::Success;
                break;
            // Both attempts failed, so the image itself is taken to be bad and endsRun keeps
            // further cameras from it. The text is shown here because Run shows its Success and
            // Error texts itself but not this one.
            case HardwareResult::Corrupted:
                work.report.result = CameraResult::Error;
                work.report.endsRun = true;
                work.report.badInput = true;
                work.observer.ShowStatus(outcome.message, StatusColour::Red);
                break;
            case HardwareResult::Error:
                // Run reports a stop by throwing one of these two texts, so the text is all that
                // tells a stop from a failure. Changing how they are worded at the throw alone
                // would turn stops into errors.
                work.report.result = outcome.message == kHardwareStoppedText ||
                                             outcome.message == kHardwareStoppedRetryText
                                         ? CameraResult::Stopped
                                         : CameraResult::Error;
                break;
            // Run does not assign this value: it is what remains when closing ends the attempts
            // without an exception.
            case HardwareResult::Unchanged:
                work.report.result = CameraResult::Interrupted;
                break;
        }
        // Cut short: whether the apply command went out says which image it may run.
        if (work.report.result != CameraResult::Success && work.observer.Closing()) {
            // Applies also when the flow threw while the program was closing. applySent is set
            // before the command is sent, so an apply that went unanswered still gets the text for
            // after it.
            work.report.result = CameraResult::Interrupted;
            work.report.message = outcome.applySent ? kHardwareInterruptedAfterApply
                                                    : kHardwareInterruptedBeforeApply;
        }
    };
}

CameraStep StateSaveStep(std::string directory, PageRanges pages, SnapshotFunction saved) {
    return [directory = std::move(directory), pages = std::move(pages),
            saved = std::move(saved)](CameraWork& work) {
        work.observer.ShowStatus("Saving registers.", StatusColour::Blue);
        RegisterState state(work.client, work.observer);
        RegisterSnapshot snapshot;
        kestrel::record::FileFacts written;
        // One call fills the snapshot, the facts of the written file and, as its return value, the
        // file's path, which the message below repeats.
        work.report.file = state.SaveCameraState(
            work.camera.ip, pages, snapshot, std::chrono::system_clock::now(), directory, &written);
        work.report.fileFacts = written;
        // Called after the file is written, so a failed save is not announced.
        if (saved) {
            saved(work.index, snapshot);
        }
        work.report.result = CameraResult::Success;
        // The camera is not identified again after a save; its record before stands for the record
        // after.
        work.report.after = work.report.before;
        work.report.message = "saved to " + work.report.file;
    };
}

CameraStep StateLoadStep(RegisterSnapshot snapshot, std::string path,
                         std::optional<kestrel::record::FileFacts> facts) {
    return [snapshot = std::move(snapshot), path = std::move(path),
            facts = std::move(facts)](CameraWork& work) {
        work.report.file = path;
        work.report.fileFacts = facts;
        if (!work.camera.typed) {
            // A fresh client learns the camera's command form first.
            work.observer.ShowStatus("Identifying camera.", StatusColour::Blue);
            // No pause between attempts here. A failure leaves the step as it is, before any
            // register has been written.
            IdentifyWithRetries(work.client, kSearchIdentifyAttempts, FlowClock::Duration{0},
                                work.clock);
        }
        work.observer.ShowStatus("Loading registers.", StatusColour::Blue);
        RegisterState state(work.client, work.observer);
        state.WriteCameraState(work.camera.ip, snapshot);
        // The record after is the camera as it answers with the loaded registers.
        work.observer.ShowStatus("Identifying camera.", StatusColour::Blue);
        // By now the registers are in the camera. An identification failure is reworded to say so,
        // because the bare text would read as if nothing had been loaded; other exceptions pass
        // unchanged.
        try {
            work.report.after = IdentifyWithRetries(work.client, kTypedIdentifyAttempts,
                                                    kTypedIdentifyPause, work.clock);
        } catch (const GIdException& e) {
            throw GException(("registers loaded, but the " + IdentifyFailureText(e)).c_str());
        }
        work.report.result = CameraResult::Success;
        work.report.message = "completed";
    };
}

CameraStep PictureStep(PictureSize size, PictureFunction keep) {
    return [size, keep = std::move(keep)](CameraWork& work) {
        if (!work.camera.typed) {
            // The typed camera was identified by the engine; others are
            // identified here, with the search's attempts.
            work.observer.ShowStatus("Identifying camera.", StatusColour::Blue);
            IdentifyWithRetries(work.client, kSearchIdentifyAttempts, FlowClock::Duration{0},
                                work.clock);
        }
        work.observer.ShowStatus("Fetching picture.", StatusColour::Blue);
        const Picture picture = FetchPicture(work.client, size);
        // A zero MAC means the picture named none, so the report keeps the one it has.
        if (picture.mac != MacAddress{}) {
            work.report.mac = picture.mac;
        }
        // The string keep returns becomes the report's message. If keep throws, Success is not
        // set.
        work.report.message = keep(work, picture);
        work.report.result = CameraResult::Success;
        work.report.after = work.report.before;
    };
}

CameraStep FolderStep(std::shared_ptr<const UpgradeFolder> folder, FileStepFactory makeStep) {
    struct Files {
        // Guards both containers below, since cameras of one run reach them from several worker
        // threads.
        std::mutex lock;
        std::map<std::string, CameraStep> steps;
        std::set<std::string> ended;  // files whose image proved corrupted
    };
    // Shared because copying a CameraStep copies its captures: every copy must see the same steps
    // and ended files, and a mutex cannot be copied.
    auto files = std::make_shared<Files>();
    return [folder = std::move(folder), makeStep = std::move(makeStep), files](CameraWork& work) {
        const std::optional<CameraInfo>& info = work.report.before;
        // The file is chosen by model, so a camera without a record cannot be given one.
        if (!info) {
            throw GException("camera not identified");
        }
        const std::string path = folder->FileFor(info->model);
        if (path.empty()) {
            work.report.result = CameraResult::LeftOut;
            work.report.message = kNoFileForModel;
            return;
        }
        CameraStep step;
        {
            std::scoped_lock guard(files->lock);
            // Looked up before the step is made, so a file that has ended is not handed to another
            // camera.
            if (files->ended.count(path)) {
                work.report.result = CameraResult::NotBegunAfterFailure;
                work.report.message = kNotBegunAfterFailure;
                work.report.file = path;
                return;
            }
            // The first camera of a path inserts an entry and has its step made under the lock;
            // later cameras find it. Ten cameras of one model thus lead to one makeStep call.
            auto [it, made] = files->steps.try_emplace(path);
            if (made) {
                it->second = makeStep(path);
            }
            // Copied so that the lock is released before the long work; otherwise the cameras
            // would run one after another.
            step = it->second;
        }
        step(work);
        if (work.report.endsRun) {
            // Cleared so that the engine goes on with cameras of other files. The path is
            // remembered instead: if a camera fails on file A, those that look up A later are not
            // begun, cameras already at work on A carry on, and those of file B are not affected.
            work.report.endsRun = false;
            std::scoped_lock guard(files->lock);
            files->ended.insert(path);
        }
    };
}

CameraStep SelectStep(CameraSelector select, CameraStep step) {
    return [select = std::move(select), step = std::move(step)](CameraWork& work) {
        // A camera without a record cannot be judged by the selector, so it goes straight to the
        // step.
        if (work.report.before) {
            const std::string reason = select(*work.report.before);
            if (!reason.empty()) {
                work.report.result = CameraResult::LeftOut;
                work.report.message = reason;
                return;
            }
        }
        step(work);
    };
}
