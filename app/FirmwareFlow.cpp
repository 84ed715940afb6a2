// The firmware upgrade of the ticked cameras, and the file dialog the
// upgrade flows share.
#include <QAction>
#include <QLabel>
#include <QPushButton>

#include "app/TTntForm1.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetSteps.h"
#include "flows/RunPlan.h"
#include "foundation/Exception.h"

namespace {

// "All files" lists every file: on Linux many have no extension.
constexpr char kFirmwareFilter[] = "Firmware files (*.txt);;All files (*)";
constexpr char kHardwareFilter[] = "Hardware files (*.bin);;All files (*)";
constexpr char kStateFilter[] = "State files (*.dat);;All files (*)";

}  // namespace

// Connects the button and two menu actions. Call it once per form, since a second call would run
// each click twice.
bool TTntForm1::WireFirmwareFlow() {
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
    connect(Firmware1, &QAction::triggered, this,
            [this] { Guarded([this] { Firmware1Click(); }); });
    connect(FirmwareFolder1, &QAction::triggered, this,
            [this] { Guarded([this] { FirmwareFolder1Click(); }); });
    return true;
}

void TTntForm1::Button1Click() {
    // Tested before the file dialog opens, so no second run is prepared while one is active.
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("firmware");
        // Cancelling throws here, before the plan gets a file and before the run starts.
        const std::string file = ChooseFile(FileKind::Firmware);
        plan.Firmware(file, WebClientsOn(services_.httpPort));
        RunTargets targets = TickedTargets();
        ConfirmRun("Upgrade Firmware", targets, file);
        // Both are moved away, so ConfirmRun has to read the targets first.
        StartRun(std::move(targets), std::move(plan));
    });
}

// Sets openDialogFilter_ for the kind, with the state filter for whatever is neither firmware nor
// hardware. Cancelling leaves by exception, so a caller that gets a path back needs no check for a
// cancelled dialog.
std::string TTntForm1::ChooseFile(FileKind kind) {
    if (kind == FileKind::Firmware) {
        openDialogFilter_ = kFirmwareFilter;
    } else if (kind == FileKind::Hardware) {
        openDialogFilter_ = kHardwareFilter;
    } else {
        openDialogFilter_ = kStateFilter;
    }
    const std::optional<QString> chosen =
        services_.fileDialog->ChooseFile(this, openDialogFilter_, openDialogDirectory_);
    if (!chosen) {
        throw Exception("canceled");
    }
    return chosen->toStdString();
}

LoadedFirmware TTntForm1::ReadFirmwareFile(const std::string& path) {
    return ::ReadFirmware(path);
}
