#include "flows/Picture.h"

#include <cmath>

#include "camera/ModelRules.h"
#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"

namespace {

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
    if (last.block != 0 && last.length < KS7000Client::TrailerBytesNeeded(client.GetCamera())) {
        throw EKSException("picture trailer cut short");
    }
    const auto& header = client.PictureHeader();
    if (!header || stream.Size() <= KS7000Calculate::Quality::kHeaderSize) {
        throw EKSException("the camera sent no picture");
    }
    const std::uint8_t* data = stream.Memory();
    Picture picture;
    picture.jpeg.assign(data, data + stream.Size());
    picture.width = header->width;
    picture.height = header->height;
    picture.mac = client.GetMacAddress();
    return picture;
}
