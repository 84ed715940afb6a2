#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "camera/CameraParameter.h"
#include "camera/KS7000ClientInherit1.h"
#include "foundation/GMemoryStream.h"
#include "foundation/GString.h"

// Settings of image requests and their arithmetic: the requested rectangle,
// the quality level per regime, and the JPEG header that turns the camera's
// bare scan data into a complete file.
class KS7000Calculate : public KS7000ClientInherit1 {
public:
    struct Rect {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;

        bool operator==(const Rect&) const = default;
    };

    class Quality {
    public:
        struct HeaderInfo {
            std::int32_t width = 0;
            std::int32_t height = 0;
            std::int32_t level = 0;

            auto operator<=>(const HeaderInfo&) const = default;
        };

        using Scales = std::map<std::int32_t, float>;

        // Quantization scale of every quality level, by firmware version.
        class Conformity {
        public:
            static const Conformity& Instance();
            // The entry of the largest version key not above the version.
            const Scales& Find(std::uint32_t version) const;

        private:
            Conformity();
            std::map<std::uint32_t, Scales, CompareInvert> table_;
        };

        static constexpr std::uint32_t kHeaderSize = 595;

        Quality();

        // EKSParameterOutOfRange "Value of quality is not valid" unless
        // 1 <= level <= the number of levels of the current firmware.
        void SetRegimeQuality(IMAGE_RESOLUTION regime, std::int32_t level);
        // 0 for a regime never stored.
        std::int32_t RegimeQuality(IMAGE_RESOLUTION regime) const;
        // Takes the scale table of the camera's firmware and forgets every
        // header built for the one before.
        void ApplyCameraVersion(const KS7000ClientInherit1::Camera& camera);
        void SelectHeader(std::int32_t width, std::int32_t height, IMAGE_RESOLUTION regime);
        void SelectHeaderForLevel(std::int32_t width, std::int32_t height, std::int32_t level);
        // Writes the current header at the stream's position; returns the count.
        // Raises EKSException when no header has been selected since the last
        // camera change.
        std::uint32_t WriteHeader(GStream& stream) const;

        std::size_t LevelCount() const { return scales_.size(); }
        std::size_t CachedHeaders() const { return headers_.size(); }
        // Null until a header is selected.
        const std::vector<std::uint8_t>* CurrentHeader() const { return current_; }
        // Size and level of the current header, the size as its frame declares
        // it (16 bits each); meaningful once a header is selected.
        const HeaderInfo& CurrentHeaderInfo() const { return currentInfo_; }

        // The complete header for one picture size and quantization scale.
        static std::vector<std::uint8_t> BuildHeader(std::int32_t width, std::int32_t height,
                                                     std::uint32_t restartInterval, float scale);

    private:
        std::uint32_t restartInterval_ = 16;
        std::map<IMAGE_RESOLUTION, std::int32_t> regimeLevels_;
        std::map<HeaderInfo, std::vector<std::uint8_t>> headers_;
        const std::vector<std::uint8_t>* current_ = nullptr;
        HeaderInfo currentInfo_;
        Scales scales_;
    };

    explicit KS7000Calculate(std::uint32_t tag);
    ~KS7000Calculate() override;

    void OnCameraChanged() override;

    // The rectangle of the image to request and the size of the picture that
    // comes back, for a zoom factor (at most 1), pan and tilt in percent
    // (clamped to -50..50) and divisor 1 (full) or 2 (half resolution).
    // EKSParameterOutOfRange "::CalculateZoomRect -> zoom not valid" for a zoom
    // above 1; nothing is written then.
    void CalculateZoomRect(float zoomFactor, std::int32_t panPercent, std::int32_t tiltPercent,
                           std::int32_t divisor, std::int32_t& outWidth, std::int32_t& outHeight,
                           Rect& rect) const;

    Quality& ImageQuality() { return *quality; }
    const Quality& ImageQuality() const { return *quality; }
    std::int32_t ImageWidth() const { return imageWidth; }
    std::int32_t ImageHeight() const { return imageHeight; }
    std::int32_t HeightLimit() const { return heightLimit; }
    std::uint16_t SessionNumber() const { return ssn; }

protected:
    // The sensor size the camera reports now (the cpSENSOR_WIDTH and
    // cpSENSOR_HEIGHT getters); the parameter layer provides them.
    virtual std::int32_t GetSensorWidth() = 0;
    virtual std::int32_t GetSensorHeight() = 0;

    std::int32_t horizontalGrid = 16;
    std::int32_t verticalGrid = 8;
    std::int32_t imageWidth = 0;
    std::int32_t imageHeight = 0;
    // The lines below it are cut from the delivered picture.
    std::int32_t heightLimit = 0;
    std::unique_ptr<Quality> quality;
    GString imageCommand;
    IMAGE_RESOLUTION imageRegime = imFULL;
    float zoom = 1.0f;
    std::int32_t pan = 0;
    std::int32_t tilt = 0;
    std::uint32_t doubleScan = 0;
    std::uint32_t wideMode = 0;
    std::uint8_t zoomPercent = 0;
    // Sent with image requests; drawn once per client.
    std::uint16_t ssn = 0;
};
