// The register state save and load of the ticked cameras, and the report of
// the last registers read or loaded.
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <fstream>

#include "app/TTntForm1.h"
#include "flows/FleetSteps.h"
#include "flows/RegisterState.h"
#include "foundation/Exception.h"

void TTntForm1::StateSave() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunTargets targets = TickedTargets();
        // The snapshot keeps the registers of the last camera saved.
        StartRun(std::move(targets),
                 StateSaveStep({}, existingPages,
                               [this](std::size_t, const RegisterSnapshot& snapshot) {
                                   Post([this, snapshot] { registerSnapshot = snapshot; });
                               }),
                 "state save");
    });
}

void TTntForm1::StateLoad() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        const std::string path = ChooseFile(FileKind::State);
        ReadStateFile(path);
        RunTargets targets = TickedTargets();
        if (targets.cameras.size() > 1) {
            throw Exception("only single camera for this operation");
        }
        StartRun(std::move(targets), StateLoadStep(registerSnapshot, path, registerSnapshotFacts_),
                 "state load");
    });
}

void TTntForm1::ReadStateFile(const std::string& path) {
    kestrel::record::FileFacts facts;
    ::ReadStateFile(path, registerSnapshot, &facts);
    registerSnapshotFacts_ = facts;
}

void TTntForm1::SaveSnapshot() {
    TntButton2->setEnabled(false);
    ShowInfo("processing");
    const std::string path = ApplicationDirectory() + "registers.dat";
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out.is_open()) {
        ShowError("Can't open file: " + path);
    } else {
        WriteSnapshotReport(out, registerSnapshot);
        out.flush();
        if (out.fail()) {
            ShowError("Unkown error");
        } else {
            ShowInfo("saved to file: " + path);
        }
    }
    TntButton2->setEnabled(true);
}
