/*
 * Gathers a run's work, cameras and selection, and reports faults in file names, files, folders or
 * the number of cameras as RunPlanError. Each method that takes files checks them first and calls
 * SetWork last, so a throw leaves the earlier work in place. The Add methods put cameras into one
 * list through Known. Prepare works on that list and on the selection, so both must be complete
 * before it runs. Step then hands out the work.
 */
#include "flows/RunPlan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "flows/FirmwareUpgrade.h"
#include "flows/HardwareUpgrade.h"
#include "flows/UpgradeFiles.h"

namespace {

// Only a fault in the content of a folder's file can gain the file's name, and only when the
// reason lacks it: "empty file" for a.bin becomes "empty file in a.bin".
std::string PlanMessage(RunPlanError::Fault fault, const std::string& reason,
                        const std::string& file, bool ofFolder) {
    if (fault == RunPlanError::Fault::FileContent && ofFolder &&
        reason.find(file) == std::string::npos) {
        return reason + " in " + file;
    }
    return reason;
}

// A file's reader, its failure named after the file.
template <class Read>
auto ReadNaming(const std::string& path, bool ofFolder, const Read& read) {
    // The return type is deduced, so readers that return nothing, such as the hardware check, fit
    // here too. Failures that are not an Exception pass through unchanged.
    try {
        return read();
    } catch (const Exception& e) {
        throw RunPlanError(RunPlanError::Fault::FileContent, e.message(), path, ofFolder);
    }
}

std::shared_ptr<const UpgradeFolder> ReadFolder(const std::string& dir, UpgradeFileKind kind) {
    // UpgradeFolderError is a std::runtime_error and needs its own conversion here. Its text
    // already names the folder.
    try {
        return std::make_shared<const UpgradeFolder>(dir, kind);
    } catch (const UpgradeFolderError& e) {
        throw RunPlanError(RunPlanError::Fault::Folder, e.what(), dir);
    }
}

void CheckName(const std::string& path, UpgradeFileKind kind) {
    if (!IsUpgradeFileName(path, kind)) {
        throw RunPlanError(RunPlanError::Fault::FileName, "Incorrect file", path);
    }
}

}  // namespace

// The base is built before the members, so PlanMessage reads reason and file before they are moved
// from.
RunPlanError::RunPlanError(Fault fault, std::string reason, std::string file, bool ofFolder)
    : Exception(PlanMessage(fault, reason, file, ofFolder)),
      fault_(fault),
      reason_(std::move(reason)),
      file_(std::move(file)),
      ofFolder_(ofFolder) {}

RunPlan::RunPlan(std::string kind) : kind_(std::move(kind)) {}

// Other kinds of file (a folder, a FIFO) are left to the readers that refuse them.
void RunPlan::CheckReadable(const std::string& path, const std::string& what) const {
    if (!nameUnreadable_) {
        return;
    }
    struct stat st {};
    int error = 0;
    // stat follows links, so a link to a regular file is tested like the file itself. Only regular
    // files are opened, since opening a FIFO could block.
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
    } else if (S_ISREG(st.st_mode)) {
        // Opening is the actual test of read permission: stat succeeds on a file that the user may
        // not read.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (error != 0) {
        throw RunPlanError(
            RunPlanError::Fault::Unreadable,
            "cannot read the " + what + " file " + path + ": " + std::strerror(error), path);
    }
}

void RunPlan::SetWork(CameraStep step) {
    work_ = std::move(step);
}

void RunPlan::Firmware(const std::string& path, WebClientFactory makeWebClient) {
    CheckName(path, UpgradeFileKind::Firmware);
    CheckReadable(path, "firmware");
    LoadedFirmware file = ReadNaming(path, false, [&] { return ReadFirmware(path); });
    SetWork(FirmwareStep(std::move(file), std::move(makeWebClient)));
}

void RunPlan::FirmwareFolder(const std::string& dir, WebClientFactory makeWebClient) {
    folder_ = ReadFolder(dir, UpgradeFileKind::Firmware);
    // Every file's words before any camera: a bad file stops the run before
    // it began, not halfway through the site.
    auto files = std::make_shared<std::map<std::string, LoadedFirmware>>();
    for (const std::string& file : folder_->Files()) {
        CheckReadable(file, "firmware");
        (*files)[file] = ReadNaming(file, true, [&] { return ReadFirmware(file); });
    }
    // The step outlives this call, so it shares ownership of the loaded files. The keys are the
    // exact strings of Files(); at() throws for another spelling of the same path.
    SetWork(FolderStep(folder_, [files, makeWebClient](const std::string& file) {
        return FirmwareStep(files->at(file), makeWebClient);
    }));
}

void RunPlan::Hardware(const std::string& path, WarningFunction warning) {
    CheckName(path, UpgradeFileKind::Hardware);
    CheckReadable(path, "hardware");
    // Unlike the firmware case, nothing read here is kept: the step gets the path, not the
    // content.
    ReadNaming(path, false, [&] { CheckHardwareImage(path); });
    SetWork(HardwareStep(path, std::move(warning)));
}

void RunPlan::HardwareFolder(const std::string& dir, WarningFunction warning) {
    folder_ = ReadFolder(dir, UpgradeFileKind::Hardware);
    for (const std::string& file : folder_->Files()) {
        CheckReadable(file, "hardware");
        ReadNaming(file, true, [&] { CheckHardwareImage(file); });
    }
    SetWork(FolderStep(folder_,
                       [warning](const std::string& file) { return HardwareStep(file, warning); }));
}

void RunPlan::StateLoad(const std::string& path, RegisterSnapshot& snapshot) {
    CheckReadable(path, "state");
    kestrel::record::FileFacts facts;
    ReadNaming(path, false, [&] { ReadStateFile(path, snapshot, &facts); });
    // Set only once the file has passed; the number of cameras is compared in Prepare, so cameras
    // may be added before or after this call.
    SingleCamera(kSingleCamera);
    SetWork(StateLoadStep(snapshot, path, facts));
}

void RunPlan::Work(CameraStep step) {
    SetWork(std::move(step));
}

// The same camera: by its MAC address when both have one, else by address.
bool RunPlan::Known(const FleetCamera& camera) const {
    // With two MAC addresses the IP address is not compared, so different cameras reported at one
    // address both stay. A typed camera has no MAC address and is matched by IP address; an empty
    // one matches nothing.
    return std::any_of(cameras_.begin(), cameras_.end(), [&](const FleetCamera& known) {
        if (known.mac && camera.mac) {
            return *known.mac == *camera.mac;
        }
        return !camera.ip.empty() && known.ip == camera.ip;
    });
}

void RunPlan::AddFound(const std::string& ip, const MacAddress& mac, const CameraInfo& info) {
    FleetCamera camera;
    camera.ip = ip;
    camera.mac = mac;
    camera.before = info;
    if (!Known(camera)) {
        cameras_.push_back(std::move(camera));
    }
}

void RunPlan::AddTyped(const std::string& ip) {
    FleetCamera camera;
    camera.ip = ip;
    camera.typed = true;
    if (!Known(camera)) {
        cameras_.push_back(std::move(camera));
    }
}

void RunPlan::AddMissing(const MacAddress& mac) {
    FleetCamera camera;
    camera.mac = mac;
    // The refusal set here also keeps the camera out of the selection in Prepare.
    camera.refused = kCameraNotFound;
    if (!Known(camera)) {
        cameras_.push_back(std::move(camera));
    }
}

void RunPlan::Select(CameraSelector select) {
    select_ = std::move(select);
}

void RunPlan::SingleCamera(std::string refusal) {
    singleRefusal_ = std::move(refusal);
}

void RunPlan::Prepare(ArpPlatform* arp) {
    // Refused and typed cameras count too: one found and one missing make two. An empty refusal
    // means no limit. This check comes first, so a refused plan leaves the ARP entries alone.
    if (!singleRefusal_.empty() && cameras_.size() > 1) {
        throw RunPlanError(RunPlanError::Fault::Targets, singleRefusal_);
    }
    // Cameras with a record are selected now; typed ones once identified.
    if (select_) {
        for (FleetCamera& camera : cameras_) {
            if (camera.refused.empty() && !camera.typed && camera.before) {
                camera.skipped = select_(*camera.before);
            }
        }
    }
    // A stale entry would send the first requests to whatever held the
    // address before.
    for (const FleetCamera& camera : cameras_) {
        if (camera.typed) {
            if (arp) {
                DeleteArpEntries(camera.ip, *arp);
            } else {
                DeleteArpEntries(camera.ip);
            }
        }
    }
}

CameraStep RunPlan::Step() const {
    // Typed cameras had no record in Prepare, so the selection has to travel with the work.
    if (select_) {
        return SelectStep(select_, work_);
    }
    return work_;
}
