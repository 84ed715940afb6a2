// Identification: which command form the camera understands, its block size,
// model, firmware and capability words, and the cached settings that the
// parameters and image requests read without traffic.
#include "camera/KS7000Client.h"
#include "camera/ModelRules.h"
#include "foundation/GException.h"

namespace {

// Written into the record first, so that a failed identification is visible.
constexpr std::uint32_t kPlaceholderModel = 7055;
constexpr std::uint32_t kPlaceholderVersion = 62323;

constexpr std::uint8_t kRegModel = 122;
constexpr std::uint8_t kRegSecondModel = 98;  // tells the 7090 from the 7095
constexpr std::uint8_t kRegVersion = 123;
constexpr std::uint8_t kRegVersionB = 118;
constexpr std::uint8_t kRegSensorA = 120;
constexpr std::uint8_t kRegSensorB = 121;
constexpr std::uint8_t kRegMini = 26;
constexpr std::uint8_t kRegOption = 80;
constexpr std::uint8_t kRegBlockSize = 6;  // page 0

constexpr std::uint32_t kLargeBlocks = 725;
constexpr std::uint32_t kMiniMark = 43690;

}  // namespace

KS7000Client::Camera KS7000Client::IdentifyCamera() {
    cameraRecord.version = kPlaceholderVersion;
    cameraRecord.model = kPlaceholderModel;
    binaryCommands = false;
    blockSize = Client::kDefaultBlockSize;
    pool->SetBlockSize(blockSize);

    std::uint32_t model = 0;
    try {
        SetPage(3);
        // One text read, then the binary form: a camera of the binary form
        // is known one time-out after the probe.
        model = GetRegister(kRegModel, false);
        if (model == 7095 && GetRegister(kRegSecondModel) == 7090) {
            model = 7090;
        }
    } catch (const GIdException&) {
        // No answer to the text form: the camera speaks the binary one.
        binaryCommands = true;
    }
    if (binaryCommands) {
        SetPage(3);
        model = GetRegister(kRegModel);
    }

    SetPage(0);
    blockSize = GetRegister(kRegBlockSize) == kLargeBlocks ? 2904 : Client::kDefaultBlockSize;
    pool->SetBlockSize(blockSize);

    model = KnownModelOrFallback(model);
    cameraRecord.model = model;

    SetPage(3);
    std::uint32_t version = GetRegister(kRegVersion);
    cameraRecord.mini = GetRegister(kRegMini) == kMiniMark ? 1 : 0;
    cameraRecord.option = GetRegister(kRegOption) & 2;
    if (version == 0) {
        // Early firmware does not report its version.
        version = VersionWhenUnreported(model);
    }
    cameraRecord.version = version;
    if (HasVersionB(version)) {
        cameraRecord.versionB = GetRegister(kRegVersionB);
    }
    if (HasSensorWords(model, version)) {
        cameraRecord.sensorA = GetRegister(kRegSensorA);
        cameraRecord.sensorB = GetRegister(kRegSensorB);
    } else {
        cameraRecord.sensorA = 0;
        cameraRecord.sensorB = 0;
    }

    OnCameraChanged();

    if (!IsMultisensor(model)) {
        sensorLeft = GetParameter(cpSENSOR_LEFT);
        sensorTop = GetParameter(cpSENSOR_TOP);
        sensorWidth = GetParameter(cpSENSOR_WIDTH);
        sensorHeight = GetParameter(cpSENSOR_HEIGHT);
        bwLeft = GetParameter(cpBW_LEFT);
        bwTop = GetParameter(cpBW_TOP);
        bwWidth = GetParameter(cpBW_WIDTH);
        bwHeight = GetParameter(cpBW_HEIGHT);
        if (IsAvailable(cpWINDOW_WIDTH, cameraRecord)) {
            windowWidth = GetParameter(cpWINDOW_WIDTH);
            windowHeight = GetParameter(cpWINDOW_HEIGHT);
        }
        if (IsAvailable(cpQUALITY, cameraRecord)) {
            cachedQuality = GetParameter(cpQUALITY);
        }
        if (IsAvailable(cpRESOLUTION, cameraRecord)) {
            cachedResolution = GetParameter(cpRESOLUTION);
        }
    }

    std::int32_t lighting = 0;
    try {
        lighting = GetParameter(cpLIGHTING);
    } catch (const EKSParameterUnknown&) {
        lighting = 0;
    }
    if (lighting == 0) {
        // Undecided (or low-light mode 4): the camera gets the 50 Hz set.
        cachedLighting = 50;
        SetParameter(cpLIGHTING, 50);
    } else {
        cachedLighting = lighting;
    }

    if (HasReg79Timing(version)) {
        SetParameter(cpREG79_TIME, 200);
        SetParameter(cpREG79_STEP, 3);
    }
    return cameraRecord;
}

void KS7000Client::Reidentify() {
    IdentifyCamera();
    SetPage(3);
    if (IsMultisensor(cameraRecord.model)) {
        SetRegister(85, 0);
    } else {
        SetRegister(16, GetRegister(16));
        SetRegister(14, 0);
    }
}
