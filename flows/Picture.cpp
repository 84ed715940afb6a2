#include "flows/Picture.h"

#include <cmath>

#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"

namespace {

constexpr std::uint32_t kTrailerReadAbove = 40819;
constexpr std::uint32_t kWindowTrailerAbove = 61314;

bool IsMultisensor(std::uint32_t model) {
    return model == 7095 || model == 7090;
}

// Bytes of the trailer the client reads for this camera: up to the end of
// the MAC address, and of the picture window where the model reports one.
std::uint32_t TrailerNeeded(const KS7000ClientInherit1::Camera& camera) {
    if (camera.version <= kTrailerReadAbove) {
        return 0;
    }
    if (camera.model == 7024) {
        return 21;
    }
    if (IsMultisensor(camera.model)) {
        return 22;
    }
    return camera.version > kWindowTrailerAbove ? 90 : 12;
}

// The level of the firmware's table nearest to the unscaled quantization.
std::int32_t PlainLevel(const KS7000Calculate::Quality::Scales& scales) {
    std::int32_t best = 0;
    float distance = 0.0f;
    for (const auto& [level, scale] : scales) {
        const float d = std::fabs(scale - 1.0f);
        if (best == 0 || d < distance) {
            best = level;
            distance = d;
        }
    }
    return best;
}

// Restores a regime's quality level however the request ends.
class LevelGuard {
public:
    LevelGuard(KS7000Calculate::Quality& quality, IMAGE_RESOLUTION regime)
        : quality_(quality), regime_(regime), level_(quality.RegimeQuality(regime)) {}
    ~LevelGuard() {
        if (level_ >= 1 && static_cast<std::size_t>(level_) <= quality_.LevelCount()) {
            quality_.SetRegimeQuality(regime_, level_);
        }
    }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    KS7000Calculate::Quality& quality_;
    IMAGE_RESOLUTION regime_;
    std::int32_t level_;
};

// The stream is the caller's only for the request.
class StreamGuard {
public:
    StreamGuard(KS7000Client& client, GStream& stream) : client_(client) {
        client_.SetImageStream(&stream);
    }
    ~StreamGuard() { client_.SetImageStream(nullptr); }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;

private:
    KS7000Client& client_;
};

void RequestFrom(KS7000Client& client, PictureSize size) {
    const KS7000ClientInherit1::Camera camera = client.GetCamera();
    const std::uint32_t model = client.GetModel();
    if (IsMultisensor(model)) {
        client.RequestImageDefault();
        return;
    }
    const IMAGE_RESOLUTION regime = size == PictureSize::Full ? imFULL : imHALF;
    const CAMERA_PARAMETER levelParameter = regime == imFULL ? cpQUALITY_FULL : cpQUALITY_HALF;
    KS7000Calculate::Quality& quality = client.ImageQuality();
    LevelGuard guard(quality, regime);
    // Older firmware keeps the level the client gave the regime at identification.
    if (KS7000ClientInherit1::IsAvailable(levelParameter, camera)) {
        quality.SetRegimeQuality(
            regime,
            PlainLevel(KS7000Calculate::Quality::Conformity::Instance().Find(camera.version)));
    }
    client.SetImageResolution(regime);
    client.RequestImage();
}

std::int32_t Word(const std::uint8_t* p) {
    return p[0] * 256 + p[1];
}

}  // namespace

Picture FetchPicture(KS7000Client& client, PictureSize size) {
    GMemoryStream stream;
    {
        StreamGuard guard(client, stream);
        RequestFrom(client, size);
    }
    // A short trailer can still leave a picture behind, with the size it
    // would have reported unchecked and the MAC address missing.
    const KS7000Client::Packet last = client.LastPacket();
    if (last.block != 0 && last.length < TrailerNeeded(client.GetCamera())) {
        throw EKSException("picture trailer cut short");
    }
    // The frame header sits at a fixed place of the header the client wrote.
    constexpr std::uint32_t kFrame = 142;
    const std::uint8_t* data = stream.Memory();
    if (stream.Size() <= KS7000Calculate::Quality::kHeaderSize || data[0] != 0xFF ||
        data[1] != 0xD8 || data[kFrame] != 0xFF || data[kFrame + 1] != 0xC0) {
        throw EKSException("the camera sent no picture");
    }
    Picture picture;
    picture.jpeg.assign(data, data + stream.Size());
    picture.height = Word(data + kFrame + 5);
    picture.width = Word(data + kFrame + 7);
    picture.mac = client.GetMacAddress();
    return picture;
}
