// The hardware upgrade of the ticked cameras.
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "app/TTntForm1.h"
#include "flows/HardwareUpgrade.h"
#include "foundation/Exception.h"

bool TTntForm1::WireHardwareAndStateFlows() {
    connect(Button4, &QPushButton::clicked, this, [this] { Guarded([this] { Button4Click(); }); });
    connect(Hardware1, &QAction::triggered, this,
            [this] { Guarded([this] { Hardware1Click(); }); });
    connect(Save1, &QAction::triggered, this, [this] { Guarded([this] { Save1Click(); }); });
    connect(Load1, &QAction::triggered, this, [this] { Guarded([this] { Load1Click(); }); });
    connect(TntButton2, &QPushButton::clicked, this,
            [this] { Guarded([this] { TntButton2Click(); }); });
    return true;
}

void TTntForm1::Button4Click() {
    RunFlow([this] {
        const std::string path = ChooseFile(FileKind::Hardware);
        CheckHardwareImage(path);
        AddTypedCamera();
        ForEachTickedCamera([&](const Camera&) {
            UpgradeHardware(path);
            UpdateRow(*currentCamera);
        });
    });
}

void TTntForm1::UpgradeHardware(const std::string& path) {
    KS7000Client::MacAddress mac{};
    std::copy(std::begin(currentCamera->mac), std::end(currentCamera->mac), mac.begin());
    HardwareUpgrade upgrade(client, *this, *services_.clock,
                            [this](const std::string& text) { ShowWarning(text); });
    const HardwareOutcome outcome = upgrade.Run(
        path, [this] { return AddressText(ReadAddress()); }, mac);
    if (outcome.info) {
        currentCamera->info = *outcome.info;
    }
    switch (outcome.result) {
        case HardwareResult::Success:
            currentCamera->result = "success";
            currentCamera->message.clear();
            break;
        case HardwareResult::Error:
            currentCamera->result = "error";
            currentCamera->message = StateLabel->text().toStdString();
            break;
        case HardwareResult::Corrupted:
            services_.messageBoxes->ShowErrorBox(this, windowTitle(), kHardwareTwoFailuresText);
            currentCamera->result = "error";
            break;
        case HardwareResult::Unchanged:
            break;
    }
    if (EndsTheRun(outcome.result)) {
        // The remaining cameras would get the same file.
        throw Exception("corrupted file");
    }
}
