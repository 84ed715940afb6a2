// The firmware and hardware upgrades from one folder: each ticked camera gets
// the folder's file for its model.
#include <QAction>

#include "app/TTntForm1.h"
#include "flows/RunPlan.h"
#include "foundation/Exception.h"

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
        plan.FirmwareFolder(ChooseFolder(), WebClientsOn(services_.httpPort));
        StartRun(TickedTargets(), std::move(plan));
    });
}

void TTntForm1::HardwareFolderClick() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("hardware");
        plan.HardwareFolder(ChooseFolder(), [this](std::size_t index, const std::string& text) {
            Post([this, index, text] { RunWarning(index, text); });
        });
        StartRun(TickedTargets(), std::move(plan));
    });
}
