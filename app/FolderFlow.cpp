// The firmware and hardware upgrades from one folder: each ticked camera gets
// the folder's file for its model.
#include <QAction>
#include <map>

#include "app/TTntForm1.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetSteps.h"
#include "flows/HardwareUpgrade.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"

namespace {

// Runs a check of one of the folder's files. Its error names the file: of
// many files the user has to know which one to mend.
void CheckNamingFile(const std::string& path, const std::function<void()>& check) {
    try {
        check();
    } catch (...) {
        const std::string text = ErrorText(std::current_exception());
        throw Exception(text.find(path) == std::string::npos ? text + " in " + path : text);
    }
}

}  // namespace

std::shared_ptr<const UpgradeFolder> TTntForm1::ChooseFolder(FileKind kind) {
    const std::optional<QString> chosen =
        services_.fileDialog->ChooseFolder(this, openDialogDirectory_);
    if (!chosen) {
        throw Exception("canceled");
    }
    return std::make_shared<const UpgradeFolder>(
        chosen->toStdString(),
        kind == FileKind::Hardware ? UpgradeFileKind::Hardware : UpgradeFileKind::Firmware);
}

void TTntForm1::FirmwareFolderClick() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        const std::shared_ptr<const UpgradeFolder> folder = ChooseFolder(FileKind::Firmware);
        // Every file's words before any camera: a bad file stops the run
        // before it began, not halfway through the site.
        auto words = std::make_shared<std::map<std::string, LoadedFirmware>>();
        for (const std::string& path : folder->Files()) {
            CheckNamingFile(path, [&] { (*words)[path] = ReadFirmwareFile(path); });
        }
        RunTargets targets = TickedTargets();
        const std::uint16_t port = services_.httpPort;
        StartRun(std::move(targets),
                 FolderStep(folder,
                            [words, port](const std::string& path) {
                                return FirmwareStep(
                                    words->at(path), [port]() -> std::unique_ptr<HttpClient> {
                                        auto web = std::make_unique<HttpClientReal>();
                                        web->SetPort(port);
                                        return web;
                                    });
                            }),
                 "firmware");
    });
}

void TTntForm1::HardwareFolderClick() {
    if (runActive_) {
        return;
    }
    ShowFailure([this] {
        const std::shared_ptr<const UpgradeFolder> folder = ChooseFolder(FileKind::Hardware);
        for (const std::string& path : folder->Files()) {
            CheckNamingFile(path, [&] { CheckHardwareImage(path); });
        }
        RunTargets targets = TickedTargets();
        StartRun(std::move(targets),
                 FolderStep(folder,
                            [this](const std::string& path) {
                                return HardwareStep(
                                    path, [this](std::size_t index, const std::string& text) {
                                        Post([this, index, text] { RunWarning(index, text); });
                                    });
                            }),
                 "hardware");
    });
}
