#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/ArpTable.h"
#include "flows/FleetEngine.h"
#include "flows/FleetSteps.h"
#include "flows/RegisterState.h"
#include "flows/UpgradeFolder.h"
#include "foundation/Exception.h"

// A check made before any camera failed. The message is the plan's own
// wording; a front end that words it otherwise reads the parts.
class RunPlanError : public Exception {
public:
    enum class Fault {
        FileName,     // an upgrade file whose name lacks the kind's beginning
        Unreadable,   // a file missing or unreadable, with the reason
        FileContent,  // a file read and found unfit
        Folder,       // a folder that cannot serve: unread, empty, two files for a model
        Targets,      // more cameras than the work takes
    };
    RunPlanError(Fault fault, std::string reason, std::string file = {}, bool ofFolder = false);

    Fault Which() const { return fault_; }
    // The reader's own words, without the file's name added.
    const std::string& Reason() const { return reason_; }
    const std::string& File() const { return file_; }
    // The file is one of a folder's: of many files the user must know which.
    bool OfFolder() const { return ofFolder_; }

private:
    Fault fault_;
    std::string reason_;
    std::string file_;
    bool ofFolder_;
};

// What a run is: the cameras, what each gets, and every check that can be
// made before any camera is spoken to. Files are read whole as they are
// given, so a bad file ends the run before a search or a camera; the checks
// that need the cameras run in Prepare. The window and kestrel-cli build one
// and hand it to the engine.
class RunPlan {
public:
    // `kind` names the run in the record: "firmware", "state save", ...
    explicit RunPlan(std::string kind);

    const std::string& Kind() const { return kind_; }

    // Says why a file cannot be read ("cannot read the firmware file F: No
    // such file or directory") before its reader has its say.
    void NameUnreadableFiles(bool name) { nameUnreadable_ = name; }

    // What each camera gets; one of these per plan.
    void Firmware(const std::string& path, WebClientFactory makeWebClient);
    // Every file of the folder is read now; each camera gets the one that
    // fits its model.
    void FirmwareFolder(const std::string& dir, WebClientFactory makeWebClient);
    void Hardware(const std::string& path, WarningFunction warning = {});
    void HardwareFolder(const std::string& dir, WarningFunction warning = {});
    // The state file, checked whole, into `snapshot` as it is read (a fault
    // leaves the registers before it); it goes into one camera only.
    void StateLoad(const std::string& path, RegisterSnapshot& snapshot);
    // Work that reads no file: identification, state save, the picture.
    void Work(CameraStep step);

    // The folder the upgrade reads from; none for one file.
    const std::shared_ptr<const UpgradeFolder>& Folder() const { return folder_; }

    // The cameras, each once: one named again (by its MAC address, or by its
    // address when a MAC address is missing) is not added again.

    // A camera a search found or the list holds, with its record.
    void AddFound(const std::string& ip, const MacAddress& mac, const CameraInfo& info);
    // A camera given by its address alone: identified first, and its ARP
    // entries cleared before the run.
    void AddTyped(const std::string& ip);
    // A camera named by its MAC address that the search did not find.
    void AddMissing(const MacAddress& mac);

    // Cameras the selection leaves out end "skipped" with its reason: those
    // with a record now, typed ones once the engine identified them.
    void Select(CameraSelector select);
    // The work takes one camera; more are refused with `refusal`.
    void SingleCamera(std::string refusal);

    // The checks that need the cameras, then the ARP entries of typed
    // addresses cleared (through `arp`, or the system's table). Throws
    // RunPlanError.
    void Prepare(ArpPlatform* arp = nullptr);

    const std::vector<FleetCamera>& Cameras() const { return cameras_; }
    // The work with the selection around it.
    CameraStep Step() const;

private:
    void CheckReadable(const std::string& path, const std::string& what) const;
    void SetWork(CameraStep step);
    bool Known(const FleetCamera& camera) const;

    std::string kind_;
    bool nameUnreadable_ = false;
    CameraStep work_;
    std::shared_ptr<const UpgradeFolder> folder_;
    std::vector<FleetCamera> cameras_;
    CameraSelector select_;
    std::string singleRefusal_;
};

// A camera that the search did not find.
inline constexpr char kCameraNotFound[] = "camera not found";
inline constexpr char kSingleCamera[] = "only single camera for this operation";
