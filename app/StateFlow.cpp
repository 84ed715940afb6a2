// The register state save and load of the ticked cameras, and the report of
// the last registers read or loaded.
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <fstream>

#include "app/TTntForm1.h"
#include "flows/RegisterState.h"
#include "foundation/Exception.h"

void TTntForm1::StateSave() {
    RunFlow([this] {
        AddTypedCamera();
        ForEachTickedCamera([&](const Camera&) {
            TntLabel1->repaint();
            SaveCameraState();
        });
        ShowStatus("completed", StatusColour::Blue);
    });
}

void TTntForm1::SaveCameraState() {
    RegisterState state(client, *this);
    state.SaveCameraState(AddressText(ReadAddress()), existingPages, registerSnapshot,
                          std::chrono::system_clock::now());
}

void TTntForm1::StateLoad() {
    RunFlow([this] {
        const std::string path = ChooseFile(FileKind::State);
        ReadStateFile(path);
        AddTypedCamera();
        if (TickedCount() > 1) {
            throw Exception("only single camera for this operation");
        }
        ForEachTickedCamera([&](const Camera&) { WriteCameraState(); });
        ShowStatus("completed", StatusColour::Blue);
    });
}

void TTntForm1::ReadStateFile(const std::string& path) {
    ::ReadStateFile(path, registerSnapshot);
}

void TTntForm1::WriteCameraState() {
    RegisterState state(client, *this);
    state.WriteCameraState(AddressText(ReadAddress()), registerSnapshot);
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
