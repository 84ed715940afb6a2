#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "camera/CameraParameter.h"
#include "camera/KS7000ClientBase.h"

// What the client knows about the camera it is aimed at: the identity record
// that identification fills, the cached image settings, and the fixed tables
// that decide what a model and firmware can do.
class KS7000ClientInherit1 : public KS7000ClientBase {
public:
    // Seven words, in the order identification fills them.
    struct Camera {
        std::uint32_t model = 0;
        std::uint32_t version = 0;
        std::uint32_t versionB = 0;
        std::uint32_t sensorA = 0;
        std::uint32_t sensorB = 0;
        std::uint32_t mini = 0;
        std::uint32_t option = 0;

        bool operator==(const Camera&) const = default;
    };

    // Which parameters a camera can be asked about, by model and by the two
    // version words. A parameter must be allowed by all three.
    class Available {
    public:
        using Set = std::bitset<kCameraParameterCount>;

        static const Available& Instance();
        bool IsAvailable(CAMERA_PARAMETER parameter, const Camera& camera) const;

    private:
        Available();

        std::map<std::uint32_t, Set> byModel_;
        std::map<std::uint32_t, Set, CompareInvert> byVersion_;
        std::map<std::uint32_t, Set, CompareInvert> byVersionB_;
    };

    // Largest image a model's sensor delivers: (width, height).
    class SensorSizeMax {
    public:
        static const SensorSizeMax& Instance();
        // Null for a model without an entry.
        const std::pair<std::uint32_t, std::uint32_t>* Find(std::uint32_t model) const;

    private:
        SensorSizeMax();
        std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> sizes_;
    };

    // Flicker-free exposure rules: per mains index (0 = 50 Hz, 1 = 60 Hz), model
    // and register, a (numerator, offset) pair that gives the register value
    // from the sensor width.
    class LightingCoefs {
    public:
        using Entry = std::pair<std::int32_t, std::int32_t>;
        using Registers = std::map<std::uint8_t, Entry>;

        static const LightingCoefs& Instance();
        const Registers* Find(std::int32_t mainsIndex, std::uint32_t model) const;

    private:
        LightingCoefs();
        std::map<std::int32_t, std::map<std::uint32_t, Registers>> table_;
    };

    // Fixed register values for the models without a rule.
    class LightingConformity {
    public:
        using Registers = std::map<std::uint8_t, std::uint32_t>;

        static const LightingConformity& Instance();
        const Registers* Find(std::int32_t mainsIndex, std::uint32_t model) const;

    private:
        LightingConformity();
        std::map<std::int32_t, std::map<std::uint32_t, Registers>> table_;
    };

    // Builds every fixed table of the camera client; the constructor calls it,
    // programs may call it earlier at start-up.
    static void BuildTables();

    static bool IsAvailable(CAMERA_PARAMETER parameter, const Camera& camera);
    // EKSCameraUnknown with an empty text for a model without an entry.
    static std::uint32_t MaxWidth(const Camera& camera);
    static std::uint32_t MaxHeight(const Camera& camera);
    static bool UsesCoefs(std::int32_t mainsIndex, std::uint32_t model);
    static std::uint32_t CoefValue(const LightingCoefs::Entry& entry, std::int32_t width);

    // The lighting registers and their values for a mains index, in ascending
    // register order: the rule where the model has one (register 88 of the 7024
    // follows the black-white window width), else the fixed values.
    using RegisterValues = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
    static RegisterValues LightingRegisterSet(std::int32_t mainsIndex, const Camera& camera,
                                              std::int32_t sensorW, std::int32_t bwW);

    explicit KS7000ClientInherit1(std::uint32_t tag);
    ~KS7000ClientInherit1() override;

    Camera GetCamera() const { return cameraRecord; }
    // EKSCameraUnknown "Version of camera is unknown" while the version is 0.
    std::uint32_t GetVersion() const;
    // EKSCameraUnknown "type of camera is unknown" before an identification.
    std::uint32_t GetModel() const;

    // Runs after every successful identification.
    virtual void OnCameraChanged();

protected:
    Camera cameraRecord;

    // Caches of the image settings, filled by identification and the setters.
    std::int32_t sensorLeft = 0;
    std::int32_t sensorTop = 0;
    std::int32_t sensorWidth = 0;
    std::int32_t sensorHeight = 0;
    std::int32_t bwLeft = 0;
    std::int32_t bwTop = 0;
    std::int32_t bwWidth = 0;
    std::int32_t bwHeight = 0;
    std::int32_t windowWidth = 0;
    std::int32_t windowHeight = 0;
    std::int32_t cachedResolution = 0;
    std::int32_t cachedQuality = 0;

    std::int32_t lightingScale = 1;
    std::int32_t sensorIndex = 0;
    std::int32_t multisensorRegime = 0;
    std::int32_t multisensorTrailerFlag = 0;
    // 50 or 60 once identification has run.
    std::int32_t cachedLighting = 0;
};
