// The firmware and hardware upgrades from one folder: each ticked camera gets
// the folder's file for its model.
#include <QAction>

#include "app/TTntForm1.h"
#include "flows/RunPlan.h"
#include "foundation/Exception.h"

// Starts a firmware or hardware run whose files come from one chosen folder. Both click handlers
// build the plan, choose the folder, collect the targets, ask for confirmation and only then call
// StartRun; a cancelled dialog throws, so the run never begins.
std::string TTntForm1::ChooseFolder() {
    const std::optional<QString> chosen =
        services_.fileDialog->ChooseFolder(this, openDialogDirectory_);
    if (!chosen) {
        throw Exception("canceled");
    }
    return chosen->toStdString();
}

void TTntForm1::FirmwareFolderClick() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("firmware");
        const std::string folder = ChooseFolder();
        plan.FirmwareFolder(folder, WebClientsOn(services_.httpPort));
        RunTargets targets = TickedTargets();
        ConfirmRun("Firmware from folder", targets, folder);
        StartRun(std::move(targets), std::move(plan));
    });
}

void TTntForm1::HardwareFolderClick() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("hardware");
        const std::string folder = ChooseFolder();
        // Post queues the call to the window's thread, where RunWarning may change the window; an
        // empty text takes back the camera's earlier warning.
        plan.HardwareFolder(folder, [this](std::size_t index, const std::string& text) {
            Post([this, index, text] { RunWarning(index, text); });
        });
        RunTargets targets = TickedTargets();
        ConfirmRun("Hardware from folder", targets, folder);
        StartRun(std::move(targets), std::move(plan));
    });
}
