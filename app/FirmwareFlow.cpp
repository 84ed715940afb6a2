// The firmware upgrade of the ticked cameras, and the file dialog the
// upgrade flows share.
#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <cctype>
#include <exception>

#include "app/TTntForm1.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/UpgradeFiles.h"
#include "foundation/Exception.h"

namespace {

// "All files" lists every file: on Linux many have no extension.
constexpr char kFirmwareFilter[] = "Firmware files (*.txt);;All files (*)";
constexpr char kHardwareFilter[] = "Hardware files (*.bin);;All files (*)";

}  // namespace

bool TTntForm1::WireFirmwareFlow() {
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
    connect(Firmware1, &QAction::triggered, this,
            [this] { Guarded([this] { Firmware1Click(); }); });
    return true;
}

void TTntForm1::Button1Click() {
    EnableControls(false);
    fileKind = 1;
    try {
        const std::string path = ChooseFile();
        const std::vector<std::uint32_t> words = ReadFirmwareFile(path);
        AddTypedCamera();
        ForEachTickedCamera([&](const Camera&) { UpgradeFirmware(words, path); });
    } catch (const std::exception& e) {
        ShowError(e.what());
    } catch (const Exception& e) {
        ShowError(e.message());
    }
    EnableControls(true);
}

std::string TTntForm1::ChooseFile() {
    if (fileKind == 1) {
        openDialogFilter_ = kFirmwareFilter;
    } else if (fileKind == 2) {
        openDialogFilter_ = kHardwareFilter;
    }
    const std::optional<QString> chosen =
        services_.fileDialog->ChooseFile(this, openDialogFilter_, openDialogDirectory_);
    if (!chosen) {
        throw Exception("canceled");
    }
    if (!IsValidFileName(QFileInfo(*chosen).fileName().toStdString())) {
        throw Exception("Incorrect file");
    }
    return chosen->toStdString();
}

bool TTntForm1::IsValidFileName(const std::string& name) const {
    switch (fileKind) {
        case 1:
            return StartsWithIgnoringCase(name, kFirmwareFilePrefix);
        case 2:
            return StartsWithIgnoringCase(name, kHardwareFilePrefix);
        default:
            return true;
    }
}

std::vector<std::uint32_t> TTntForm1::ReadFirmwareFile(const std::string& path) {
    return ::ReadFirmwareFile(path);
}

void TTntForm1::UpgradeFirmware(const std::vector<std::uint32_t>& words, const std::string& path) {
    fileKind = 1;
    webClient->SetPort(services_.httpPort);
    FirmwareUpgrade upgrade(client, *webClient, *this, *services_.clock);
    const FirmwareOutcome outcome =
        upgrade.Run(words, path, [this] { return AddressText(ReadAddress()); });
    if (outcome.info) {
        currentCamera->info = *outcome.info;
    }
    currentCamera->result = outcome.Result();
    // The status line's text says how far a failed camera got.
    currentCamera->message = outcome.success ? std::string() : StateLabel->text().toStdString();
    UpdateRow(*currentCamera);
}

bool TTntForm1::KeepAliveNeeded() const {
    return ::KeepAliveNeeded(client.GetModel(), client.GetVersion());
}

void TTntForm1::KeepAlive() {
    ::KeepAlive(*webClient);
}
