// Image requests: the camera sends the bare scan data of a picture and a
// trailer in the last, short packet; the client puts the matching JPEG header
// in front, cuts the trailer off and keeps what it reports.
#include <algorithm>

#include "camera/KS7000Client.h"
#include "camera/ModelRules.h"
#include "foundation/GException.h"

namespace {

// Trailer fields, as offsets from its first byte.
constexpr std::uint32_t kTrailerFlags = 0;
constexpr std::uint32_t kTrailerMac = 6;
// Offset 12 starts the window on the 7024 but holds the sensor byte on the multisensor models, so
// the model has to be known before the fields from here on are read.
constexpr std::uint32_t kTrailer7024Window = 12;
constexpr std::uint32_t kTrailer7024Wide = 20;
constexpr std::uint32_t kTrailerMultiSensor = 12;
constexpr std::uint32_t kTrailerMultiLevel = 13;
constexpr std::uint32_t kTrailerMultiWindow = 14;
constexpr std::uint32_t kTrailerHalf = 80;
constexpr std::uint32_t kTrailerLevel = 81;
constexpr std::uint32_t kTrailerWindow = 82;

// The trailer as received; a field that lies beyond its end is absent.
class Trailer {
public:
    // Keeps a pointer, not a copy, so the bytes must outlive the object. Byte and Word do no
    // checking; a Has that covers the same range has to come first.
    Trailer(const std::uint8_t* data, std::uint32_t size) : data_(data), size_(size) {}

    bool Has(std::uint32_t offset, std::uint32_t count) const {
        // Written with a subtraction so that offset + count cannot wrap. With 15 bytes received,
        // Has(12, 8) compares 8 with 3 and is false.
        return offset <= size_ && count <= size_ - offset;
    }
    std::uint8_t Byte(std::uint32_t offset) const { return data_[offset]; }
    std::int32_t Word(std::uint32_t offset) const {
        return data_[offset] * 256 + data_[offset + 1];
    }
    // Width and height of the window x0, y0, x1, y1 at offset.
    std::int32_t WindowWidth(std::uint32_t offset) const { return Word(offset + 4) - Word(offset); }
    std::int32_t WindowHeight(std::uint32_t offset) const {
        return Word(offset + 6) - Word(offset + 2);
    }

private:
    const std::uint8_t* data_;
    std::uint32_t size_;
};

GString Param(const char* name, std::int32_t value) {
    return GString(name) + "=" + IntToGString(value);
}

// The 7024 window in percent of the picture for a zoom factor, pan and tilt.
KS7000Calculate::Rect PercentRect(float zoom, std::int32_t pan, std::int32_t tilt) {
    // Zoom is the share of the picture side that stays visible; pan and tilt slide that window
    // between the edges. Zoom 0.5 gives d = 50: pan 0 puts x0 at 25, pan 50 at 0 and pan -50 at
    // 50.
    pan = std::clamp(pan, -50, 50);
    tilt = std::clamp(tilt, -50, 50);
    auto d = static_cast<std::int32_t>(100 * zoom + 0.5);
    if (d > 100) {
        d -= 1;
    }
    const auto x0 = static_cast<std::int32_t>((50 - pan) * 0.01 * (100 - d));
    const auto y0 = static_cast<std::int32_t>((50 - tilt) * 0.01 * (100 - d));
    return {x0, y0, x0 + d, y0 + d};
}

std::int32_t RoundDown(std::int32_t value, std::int32_t step) {
    // Meant for values from 0 up: % keeps the sign, so a negative value would move towards zero,
    // not down.
    return value - value % step;
}

}  // namespace

// Builds the query text and, except for the 7024, also selects the JPEG header for the expected
// size. For the 7024 outWidth and outHeight stay untouched, and rect is set in the zoom regime
// only, in percent; the picture size is then learned from the trailer.
GString KS7000Client::BuildImageRequest(std::int32_t& outWidth, std::int32_t& outHeight,
                                        Rect& rect) {
    const std::uint32_t model = GetModel();
    const std::uint32_t version = GetVersion();
    const bool is7024 = model == 7024;

    std::vector<GString> params;
    std::int32_t divisor = 1;
    switch (imageRegime) {
        case imFULL:
        case imHALF:
            divisor = imageRegime == imFULL ? 1 : 2;
            if (!is7024) {
                CalculateZoomRect(1.0f, 0, 0, divisor, outWidth, outHeight, rect);
            }
            break;
        case imZOOM:
            // A window below half the picture side is requested at full resolution, a larger one
            // at half: zoom 0.4 gives res=full, zoom 0.5 gives res=half.
            divisor = zoom < 0.5f ? 1 : 2;
            if (is7024) {
                rect = PercentRect(zoom, pan, tilt);
            } else {
                CalculateZoomRect(zoom, pan, tilt, divisor, outWidth, outHeight, rect);
            }
            break;
        default:
            throw EKSParameterOutOfRange("Unknown regime");
    }
    const bool full = divisor == 1;
    params.push_back(full ? "res=full" : "res=half");

    if (!is7024) {
        params.push_back(Param("x0", rect.left));
        params.push_back(Param("y0", rect.top));
        params.push_back(Param("x1", rect.right));
        params.push_back(Param("y1", rect.bottom));
    } else if (imageRegime == imZOOM) {
        if (zoomPercent != 0) {
            params.push_back(Param("x0", rect.left) + "%");
            params.push_back(Param("y0", rect.top) + "%");
            params.push_back(Param("x1", rect.right) + "%");
            params.push_back(Param("y1", rect.bottom) + "%");
        } else {
            // The percent window sent as pixels, fitted to the grid and the
            // picture limits of the current mode.
            std::int32_t w = rect.right - rect.left;
            std::int32_t h = rect.bottom - rect.top;
            std::int32_t stepX = imageRegime == imHALF ? 32 : 16;
            std::int32_t stepY = imageRegime == imHALF ? 16 : 8;
            std::int32_t left = 0;
            std::int32_t top = 0;
            std::int32_t limitX = 2048;
            std::int32_t limitY = 1536;
            if (wideMode != 0) {
                stepX = 32;
                stepY = 16;
                limitX = 1280;
                limitY = 1024;
                if (w >= 1920) {
                    left = 0;
                    w = 1280;
                } else {
                    left = static_cast<std::int32_t>(std::max(rect.left - 64, 0) * 2 / 3.0 + 0.5);
                    left = RoundDown(left & ~1, 32);
                    w = std::min(1280, static_cast<std::int32_t>(w * 2 / 3.0 + 0.5));
                }
                top = static_cast<std::int32_t>(rect.top * 2 / 3.0 + 0.5);
                top = RoundDown(top & ~1, 16);
                h = std::min(1024, static_cast<std::int32_t>(h * 2 / 3.0 + 0.5));
            } else {
                w = std::min(w, 2048);
                h = std::min(h, 1536);
                left = RoundDown(rect.left, stepX);
                top = RoundDown(rect.top, stepY);
            }
            w = RoundDown(w - std::max(left + w - limitX, 0), stepX);
            h = RoundDown(h - std::max(top + h - limitY, 0), stepY);
            params.push_back(Param("x0", left));
            params.push_back(Param("y0", top));
            params.push_back(Param("x1", left + w));
            params.push_back(Param("y1", top + h));
        }
    }
    if (HasQualityLevels(version)) {
        params.push_back(Param("quality", quality->RegimeQuality(imageRegime)));
    }
    if (HasImageTrailer(version)) {
        params.push_back(Param("doublescan", static_cast<std::int32_t>(doubleScan)));
    }
    if (version > kSessionVersionAbove) {
        params.push_back(Param("ssn", ssn));
    }

    // Each parameter ends in a semicolon, the last one included, as in "?res=full;x0=0;y0=0;".
    GString request = imageCommand + "?";
    for (const GString& p : params) {
        request += p;
        request += ";";
    }

    if (!is7024) {
        quality->SelectHeader(outWidth, outHeight, imageRegime);
        const std::int32_t width = rect.right - rect.left;
        const std::int32_t height = rect.bottom - rect.top;
        // At half resolution the required steps double. A width of 1040 passes at full resolution
        // (65 * 16) but is refused at half, where 1040 % 32 leaves 16.
        if (full && (width % 16 != 0 || height % 8 != 0)) {
            throw EKSParameterOutOfRange(": request_rect, regime: imFULL -> not divisible");
        }
        if (!full && (width % 32 != 0 || height % 16 != 0)) {
            throw EKSParameterOutOfRange(": request_rect, regime: imHALF -> not divisible");
        }
        if (rect.right > imageWidth) {
            throw EKSParameterOutOfRange(": request_rect, right too big");
        }
    }
    return request;
}

// Smallest trailer that holds the fields ReceiveImage reads for this camera: 21 bytes for the
// 7024, 22 for the multisensor models, 90 with a window trailer, else 12. The branches mirror
// those of ReceiveImage, so a new field has to be added in both places. Zero means that no trailer
// is parsed.
std::uint32_t KS7000Client::TrailerBytesNeeded(const Camera& camera) {
    if (!HasImageTrailer(camera.version)) {
        return 0;
    }
    if (camera.model == 7024) {
        return kTrailer7024Wide + 1;
    }
    if (IsMultisensor(camera.model)) {
        return kTrailerMultiWindow + 8;
    }
    return HasWindowTrailer(camera.model, camera.version) ? kTrailerWindow + 8 : kTrailerMac + 6;
}

void KS7000Client::PrepareImageStream() {
    if (imageStream == nullptr) {
        throw EKSException("image stream is not set");
    }
    // Scan data is received behind a gap of kHeaderReserve bytes, so that the header can be
    // written in front later. ReceiveImage computes the trailer's place from the same gap, so this
    // has to run before it.
    imageStream->SetSize(Quality::kHeaderSize);
    imageStream->SetPosition(kHeaderReserve);
}

void KS7000Client::RequestImage() {
    const std::uint32_t model = GetModel();
    if (IsMultisensor(model)) {
        throw EKSException("KS7095/7090 supported only ImageDefault");
    }
    // Cleared first, so that a trailer too short for the address leaves zeros and not the address
    // from the previous picture.
    macAddress.fill(0);
    std::int32_t outWidth = 0;
    std::int32_t outHeight = 0;
    Rect rect;
    // Built before the stream is prepared: a refused request throws and leaves the stream's
    // content alone.
    GString request = BuildImageRequest(outWidth, outHeight, rect);
    PrepareImageStream();
    ReceiveImage(request, model != 7024);
}

void KS7000Client::RequestImageDefault() {
    const std::uint32_t model = GetModel();
    if (model == 7024) {
        throw EKSNotSupported("KS7024 do not supported ImageDefault");
    }
    macAddress.fill(0);
    // The request carries no parameters, so the size comes from the cached window and resolution
    // or, for multisensor models, from the trailer. A cached window of 2048 by 1536 at imHALF
    // selects a header for 1024 by 768.
    const bool multi = IsMultisensor(model);
    if (!multi) {
        std::int32_t divisor = 0;
        if (cachedResolution == imFULL) {
            divisor = 1;
        } else if (cachedResolution == imHALF) {
            divisor = 2;
        } else {
            throw EKSCameraUnknown("cpRESOLUTION is unknown");
        }
        // The regime of default pictures, apart from the three of the requests.
        const auto regimeDefault = static_cast<IMAGE_RESOLUTION>(4);
        quality->SetRegimeQuality(regimeDefault, cachedQuality);
        quality->SelectHeader(windowWidth / divisor, windowHeight / divisor, regimeDefault);
    }
    PrepareImageStream();
    ReceiveImage(imageCommand + "?", !multi);
}

void KS7000Client::ReceiveImage(const GString& request, bool headerChosen) {
    requestText = request;
    // Filled again only as the last step, so an empty header info marks a transfer that gave no
    // picture.
    pictureHeader.reset();
    GStream& stream = *imageStream;
    pool->ReadCommand(request, stream);

    // Copied: a re-identification below runs transfers of its own.
    const Packet last = *packet;
    // The size the camera granted for this transfer, which may be below the one asked for.
    const std::uint32_t block = pool->Current().BlockSize();
    // Nothing was received; without this exit last.block - 1 would wrap in the offset below.
    if (last.block == 0) {
        return;
    }
    // The blocks before the last are full, so the trailer begins at the reserve plus their sum:
    // with 10 blocks of 2904 bytes, 26136 bytes after the reserve. The stream is then sized to
    // exactly the received bytes, which the cut at the end relies on.
    const std::uint32_t trailerAt = kHeaderReserve + (last.block - 1) * block;
    stream.SetSize(trailerAt + last.length);

    if (HasImageTrailer(GetVersion())) {
        // A copy, so that a re-identification cannot move the stream's memory under it.
        const std::vector<std::uint8_t> bytes(stream.Memory() + trailerAt,
                                              stream.Memory() + trailerAt + last.length);
        const Trailer trailer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        // Bit 0 asks for a new identification. It runs before the remaining fields are read,
        // because the model and version queried afterwards decide how those are laid out.
        if (trailer.Has(kTrailerFlags, 2) && (trailer.Byte(kTrailerFlags) & 1) != 0) {
            Reidentify();
        }
        if (trailer.Has(kTrailerMac, 6)) {
            std::copy_n(bytes.begin() + kTrailerMac, 6, macAddress.begin());
        }
        const std::uint32_t model = GetModel();
        if (model == 7024) {
            if (trailer.Has(kTrailer7024Window, 8)) {
                quality->SelectHeader(trailer.WindowWidth(kTrailer7024Window),
                                      trailer.WindowHeight(kTrailer7024Window), imageRegime);
                headerChosen = true;
            }
            // A value other than 0 or 1 leaves the previous mode in force; BuildImageRequest uses
            // it for the next picture.
            if (trailer.Has(kTrailer7024Wide, 1) && trailer.Byte(kTrailer7024Wide) <= 1) {
                wideMode = trailer.Byte(kTrailer7024Wide);
            }
        } else {
            wideMode = 0;
        }
        if (IsMultisensor(model)) {
            if (trailer.Has(kTrailerMultiSensor, 1)) {
                // The low two bits give an index from 0 to 3, and the flag is kept as 8, not 1: a
                // byte of 10 yields index 2 and flag 8.
                sensorIndex = trailer.Byte(kTrailerMultiSensor) & 3;
                multisensorTrailerFlag = trailer.Byte(kTrailerMultiSensor) & 8;
            }
            if (trailer.Has(kTrailerMultiWindow, 8)) {
                // The level byte lies just before the window, so the Has above covers it too.
                quality->SelectHeaderForLevel(trailer.WindowWidth(kTrailerMultiWindow),
                                              trailer.WindowHeight(kTrailerMultiWindow),
                                              trailer.Byte(kTrailerMultiLevel));
                headerChosen = true;
            }
        } else if (HasWindowTrailer(model, GetVersion()) && trailer.Has(kTrailerHalf, 10)) {
            std::int32_t width = trailer.WindowWidth(kTrailerWindow);
            std::int32_t height = trailer.WindowHeight(kTrailerWindow);
            // Replaced before the halving, so that a half-resolution picture gets 1024.
            if (width == 0 && model == 7020) {
                width = 2048;
            }
            if ((trailer.Byte(kTrailerHalf) & 4) == 0) {
                width /= 2;
                height /= 2;
            }
            // Replaces the header chosen from the request or the cached settings: the size
            // reported with the picture wins.
            quality->SelectHeaderForLevel(width, height, trailer.Byte(kTrailerLevel));
            headerChosen = true;
        }
    }
    // Only the trailer arrived, or nothing told the picture's size: no picture.
    if (last.block < 2 || !headerChosen) {
        stream.SetSize(0);
        return;
    }
    // The last packet is cut off whatever its fields said, also where the trailer is not parsed.
    // The cut comes before the header is written, while the stream still ends with the received
    // bytes.
    stream.SetSize(stream.Size() - last.length);
    stream.SetPosition(0);
    quality->WriteHeader(stream);
    pictureHeader = quality->CurrentHeaderInfo();
}
