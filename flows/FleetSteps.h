#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flows/FirmwareUpgrade.h"
#include "flows/FleetEngine.h"
#include "flows/Picture.h"
#include "flows/RegisterState.h"
#include "flows/UpgradeFolder.h"
#include "settings/HttpClient.h"

// The per-camera steps of the fleet engine. Each fills the camera's report:
// result, whole message, the record after, the file it wrote or read.

// Nothing beyond the engine's identification of a typed camera.
CameraStep IdentifyStep();

using WebClientFactory = std::function<std::unique_ptr<HttpClient>()>;
// Web clients that ask the camera on `port`.
WebClientFactory WebClientsOn(std::uint16_t port);
// The firmware words of a file into each camera; a web client of its own for
// the keep-alive.
CameraStep FirmwareStep(LoadedFirmware file, WebClientFactory makeWebClient);

// The hardware image at `path`. A camera whose two attempts failed ends the
// run (the report's endsRun). `warning` hears the warning texts of a camera
// (empty: hide), with its index.
using WarningFunction = std::function<void(std::size_t index, const std::string& text)>;
CameraStep HardwareStep(std::string path, WarningFunction warning = {});

// Each camera's registers into a file of its own in `directory` (empty: the
// current directory); `saved` hears of each camera's snapshot, from its
// worker thread.
using SnapshotFunction = std::function<void(std::size_t index, const RegisterSnapshot& snapshot)>;
CameraStep StateSaveStep(std::string directory, PageRanges pages, SnapshotFunction saved = {});

// The snapshot into the camera, then the camera identified again; `facts`
// are those of the bytes the snapshot was read from.
CameraStep StateLoadStep(RegisterSnapshot snapshot, std::string path,
                         std::optional<kestrel::record::FileFacts> facts = std::nullopt);

// The camera's picture handed to `keep`, which returns the file it wrote
// (empty for none) and the report's message.
using PictureFunction = std::function<std::string(CameraWork& work, const Picture& picture)>;
CameraStep PictureStep(PictureSize size, PictureFunction keep);

// Each camera gets the file of `folder` that fits its model (its record
// before the work, or as identified), worked by the step `makeStep` gives for
// that file. A camera with no file is skipped: "no file for this model". A
// step that ends the run (an image two attempts could not apply) ends it only
// for the cameras of its file.
inline constexpr char kNoFileForModel[] = "no file for this model";
using FileStepFactory = std::function<CameraStep(const std::string& path)>;
CameraStep FolderStep(std::shared_ptr<const UpgradeFolder> folder, FileStepFactory makeStep);

// Cameras a selection leaves out: `select` gives the reason for a camera's
// record ("other model"), empty for a camera selected. A camera left out ends
// "skipped" with the reason; the others get `step`. For typed cameras, whose
// record is known only once the engine identified them.
using CameraSelector = std::function<std::string(const CameraInfo& info)>;
CameraStep SelectStep(CameraSelector select, CameraStep step);
