// The hardware upgrade of the ticked cameras.
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "app/TTntForm1.h"
#include "flows/FleetSteps.h"
#include "flows/HardwareUpgrade.h"
#include "flows/RunPlan.h"
#include "foundation/Exception.h"

// Connects the buttons and menu items of the hardware and state flows to their handlers, each call
// passing through Guarded, and runs the hardware upgrade from one chosen file. In Button4Click a
// cancelled dialog throws before StartRun, so no run begins.
bool TTntForm1::WireHardwareAndStateFlows() {
    connect(Button4, &QPushButton::clicked, this, [this] { Guarded([this] { Button4Click(); }); });
    connect(Hardware1, &QAction::triggered, this,
            [this] { Guarded([this] { Hardware1Click(); }); });
    connect(HardwareFolder1, &QAction::triggered, this,
            [this] { Guarded([this] { HardwareFolder1Click(); }); });
    connect(Save1, &QAction::triggered, this, [this] { Guarded([this] { Save1Click(); }); });
    connect(Load1, &QAction::triggered, this, [this] { Guarded([this] { Load1Click(); }); });
    connect(TntButton2, &QPushButton::clicked, this,
            [this] { Guarded([this] { TntButton2Click(); }); });
    return true;
}

void TTntForm1::Button4Click() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        RunPlan plan("hardware");
        const std::string file = ChooseFile(FileKind::Hardware);
        plan.Hardware(file, [this](std::size_t index, const std::string& text) {
            Post([this, index, text] { RunWarning(index, text); });
        });
        // With no row ticked this takes the address typed since the last tick, and throws when
        // there is none, so the plan built above is dropped unused.
        RunTargets targets = TickedTargets();
        ConfirmRun("Upgrade Hardware", targets, file);
        StartRun(std::move(targets), std::move(plan));
    });
}
