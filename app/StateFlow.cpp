// The register state save and load of the ticked cameras, and the report of
// the last registers read or loaded.
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <fstream>

#include "app/TTntForm1.h"
#include "flows/FleetSteps.h"
#include "flows/RegisterState.h"
#include "flows/RunPlan.h"
#include "foundation/Exception.h"

// Saves the registers of the ticked cameras as a run. A second call during a run does nothing, and
// whatever is thrown while the run is set up goes to the status line.
void TTntForm1::StateSave() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("state save");
        // The snapshot keeps the registers of the last camera saved.
        plan.Work(
            StateSaveStep({}, existingPages, [this](std::size_t, const RegisterSnapshot& snapshot) {
                // The inner lambda holds its own copy of the snapshot, as the reference need not
                // outlive the step's callback.
                Post([this, snapshot] { registerSnapshot = snapshot; });
            }));
        StartRun(TickedTargets(), std::move(plan));
    });
}

void TTntForm1::StateLoad() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("state load");
        const std::string file = ChooseFile(FileKind::State);
        plan.StateLoad(file, registerSnapshot);
        RunTargets targets = TickedTargets();
        // Refused before the question, not after it.
        if (targets.cameras.size() > 1) {
            throw Exception(kSingleCamera);
        }
        ConfirmRun("Load State", targets, file);
        StartRun(std::move(targets), std::move(plan));
    });
}

// The leading :: is needed because the method hides the free function of the same name. The facts
// are stored after the read returned, so a read that throws leaves the earlier facts in place.
void TTntForm1::ReadStateFile(const std::string& path) {
    kestrel::record::FileFacts facts;
    ::ReadStateFile(path, registerSnapshot, &facts);
    registerSnapshotFacts_ = facts;
}

void TTntForm1::SaveSnapshot() {
    TntButton2->setEnabled(false);
    ShowInfo("processing");
    const std::string path = ApplicationDirectory() + "registers.dat";
    // Append mode adds each report after the earlier ones.
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out.is_open()) {
        ShowError("Can't open file: " + path);
    } else {
        WriteSnapshotReport(out, registerSnapshot);
        // Flushed before the check, since a full disk may show only when the buffered text is
        // written out.
        out.flush();
        if (out.fail()) {
            ShowError("Unkown error");
        } else {
            ShowInfo("saved to file: " + path);
        }
    }
    TntButton2->setEnabled(true);
}
