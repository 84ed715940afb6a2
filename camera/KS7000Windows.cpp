// The rectangles on the sensor: the sensor window that is read out, the
// black-white window, the image window of a default picture, and the image
// size of the client's own requests. Setters keep every rectangle inside the
// sensor and on the camera's grid.
#include "camera/KS7000Client.h"
#include "camera/ModelRules.h"
#include "foundation/GException.h"

namespace {

// The register numbers below count within this page, so window code selects it with SetPage before
// it touches a register; a page left selected by another call would send the write to an unrelated
// register.
constexpr std::uint32_t kPageImage = 3;

// The smallest sides the setters accept. They also bound the origin: a left may be at most the
// full width minus 320, so that a window of the smallest width still fits to its right.
constexpr std::int32_t kMinWidth = 320;
constexpr std::int32_t kMinHeight = 240;

// The setters call this before their own first SetRegister, so a refused value leaves the window
// registers and the cached fields as they were.
void Require(bool ok, const char* message) {
    if (!ok) {
        // The message is the only hint at which side was refused; the offending number is not part
        // of it.
        throw EKSParameterOutOfRange(message);
    }
}

// x moved to the nearest multiple of step; halves go up.
std::int32_t NearestMultiple(std::int32_t x, std::int32_t step) {
    // For an x of zero or more, rest lies between 0 and step - 1. With step 32, 47 leaves 15 and
    // goes down to 32, while 48 leaves 16, twice which reaches the step, and goes up to 64.
    const std::int32_t rest = x % step;
    return x - rest + (2 * rest >= step ? step : 0);
}

// Aligns the origin, then cuts the size to fit.
void AlignOriginFirst(std::int32_t max, std::int32_t originStep, std::int32_t sizeStep,
                      std::int32_t& origin, std::int32_t& size) {
    // The origin wins and the size gives way. With max 1280 and both steps 32, origin 950 and size
    // 640 become origin 960, then the size is cut to 320.
    origin = NearestMultiple(origin, originStep);
    if (origin + size > max) {
        size = max - origin;
    }
    size = NearestMultiple(size, sizeStep);
    if (origin + size > max) {
        // Rounding the size up can overrun the edge once more. With max 1200 and origin 960 the
        // cut size 240 rounds to 256 and ends at 1216, so it drops to 224. One step is enough,
        // since rounding adds at most half a step.
        size -= sizeStep;
    }
}

// Aligns the size, then moves the origin so that it fits.
void AlignSizeFirst(std::int32_t max, std::int32_t originStep, std::int32_t sizeStep,
                    std::int32_t& origin, std::int32_t& size) {
    // The size wins here and the origin gives way. With max 1280 and both steps 32, size 650
    // becomes 640, and an origin of 960 moves back to 640.
    size = NearestMultiple(size, sizeStep);
    if (origin + size > max) {
        origin = max - size;
    }
    origin = NearestMultiple(origin, originStep);
    if (origin + size > max) {
        // The moved origin may round up past the limit. With max 1200 and size 640 it is first
        // 560, rounds to 576 and would end at 1216, so one step back gives 544.
        origin -= originStep;
    }
}

// Register bank of the multisensor image window, per regime: left, top,
// right, bottom; the zoom bank has one register per sensor.
struct Bank {
    // These are register numbers on page 3, not coordinates. The member order matters for the
    // brace lists below: in full regime the registers run left 212, right 213, top 214, bottom
    // 215, so the lists are not in ascending order.
    std::uint8_t left, top, right, bottom;
};

// Returns false and leaves bank untouched for a regime that has no registers. The window getters
// turn that into an exception, while the window setters return without writing.
bool MultisensorBank(std::int32_t regime, std::int32_t sensor, Bank& bank) {
    // Only zoom uses the sensor index. Its four register groups lie four numbers apart, so they
    // stay separate for an index from 0 to 3.
    const auto s = static_cast<std::uint8_t>(sensor);
    switch (regime) {
        case imFULL:
            bank = {212, 214, 213, 215};
            return true;
        case imHALF:
            bank = {216, 218, 217, 219};
            return true;
        case imZOOM:
            // Sensor 2, for example, gets left 222, top 230, right 226 and bottom 234. The sums
            // are computed as int, and a brace list does not narrow by itself, hence the casts.
            bank = {static_cast<std::uint8_t>(220 + s), static_cast<std::uint8_t>(228 + s),
                    static_cast<std::uint8_t>(224 + s), static_cast<std::uint8_t>(232 + s)};
            return true;
        default:
            return false;
    }
}

// The black-white path is sized like the 7040's sensor on every model.
const KS7000ClientInherit1::Camera kBlackWhiteCamera{7040, 0, 0, 0, 0, 0, 0};

}  // namespace

// Fills the tables that map a parameter to its setter and getter. The lambdas capture this, so the
// entries work on the client that built them and must not be used after it is gone.
void KS7000Client::BuildWindowTables() {
    setters[cpSENSOR_LEFT] = [this](std::int32_t v) { SetSensorLeft(v); };
    setters[cpSENSOR_TOP] = [this](std::int32_t v) { SetSensorTop(v); };
    setters[cpSENSOR_WIDTH] = [this](std::int32_t v) { SetSensorWidth(v); };
    setters[cpSENSOR_HEIGHT] = [this](std::int32_t v) { SetSensorHeight(v); };
    getters[cpSENSOR_LEFT] = [this] { return GetSensorLeft(); };
    getters[cpSENSOR_TOP] = [this] { return GetSensorTop(); };
    getters[cpSENSOR_WIDTH] = [this] { return GetSensorWidth(); };
    getters[cpSENSOR_HEIGHT] = [this] { return GetSensorHeight(); };

    setters[cpBW_LEFT] = [this](std::int32_t v) { SetBwLeft(v); };
    setters[cpBW_TOP] = [this](std::int32_t v) { SetBwTop(v); };
    setters[cpBW_WIDTH] = [this](std::int32_t v) { SetBwWidth(v); };
    setters[cpBW_HEIGHT] = [this](std::int32_t v) { SetBwHeight(v); };
    // The four getters share one reader and differ only in the register: 81 left, 82 top, 83
    // width, 84 height.
    getters[cpBW_LEFT] = [this] { return GetBw(81); };
    getters[cpBW_TOP] = [this] { return GetBw(82); };
    getters[cpBW_WIDTH] = [this] { return GetBw(83); };
    getters[cpBW_HEIGHT] = [this] { return GetBw(84); };

    setters[cpWINDOW_LEFT] = [this](std::int32_t v) { SetWindowLeft(v); };
    setters[cpWINDOW_TOP] = [this](std::int32_t v) { SetWindowTop(v); };
    setters[cpWINDOW_WIDTH] = [this](std::int32_t v) { SetWindowWidth(v); };
    setters[cpWINDOW_HEIGHT] = [this](std::int32_t v) { SetWindowHeight(v); };
    getters[cpWINDOW_LEFT] = [this] { return GetWindowLeft(); };
    getters[cpWINDOW_TOP] = [this] { return GetWindowTop(); };
    getters[cpWINDOW_WIDTH] = [this] { return GetWindowWidth(); };
    getters[cpWINDOW_HEIGHT] = [this] { return GetWindowHeight(); };

    // The image size of the client's own requests; no traffic.
    setters[cpWIDTH] = [this](std::int32_t v) {
        // The limits come from the camera's model. Unlike the window setters, this one does not
        // round: an accepted value is kept exactly as given.
        Require(v >= kMinWidth && v <= static_cast<std::int32_t>(MaxWidth(cameraRecord)),
                "cpWIDTH out of range");
        imageWidth = v;
    };
    setters[cpHEIGHT] = [this](std::int32_t v) {
        Require(v >= kMinHeight && v <= static_cast<std::int32_t>(MaxHeight(cameraRecord)),
                "cpHEIGHT out of range");
        imageHeight = v;
        // The height limit follows the requested height. Both fields are set after the check, so a
        // refused height changes neither.
        heightLimit = v;
    };
    // Both getters return the client's own fields and do not ask the camera.
    getters[cpWIDTH] = [this] { return imageWidth; };
    getters[cpHEIGHT] = [this] { return imageHeight; };
}

// ---- sensor window writers --------------------------------------------------------

void KS7000Client::WriteSensorLeft(std::int32_t left) {
    // The four sensor writers neither check nor align; they expect values that the setters have
    // already fitted. The cached field is updated after the register write.
    SetPage(kPageImage);
    if (Multisensor()) {
        if (multisensorRegime == imHALF) {
            // Half regime registers hold halved coordinates: a left of 640 is written as 320. The
            // setter aligns left to 32, so the division loses nothing. Other regimes, zoom
            // included, write the full number to 212.
            SetRegister(216, static_cast<std::uint32_t>(left / 2));
        } else {
            SetRegister(212, static_cast<std::uint32_t>(left));
        }
    } else {
        SetRegister(70, static_cast<std::uint32_t>(left));
    }
    sensorLeft = left;
}

// Works like the left writer with registers 218, 214 and 71. The setter aligns top to 2, so
// halving it is exact.
void KS7000Client::WriteSensorTop(std::int32_t top) {
    SetPage(kPageImage);
    if (Multisensor()) {
        if (multisensorRegime == imHALF) {
            SetRegister(218, static_cast<std::uint32_t>(top / 2));
        } else {
            SetRegister(214, static_cast<std::uint32_t>(top));
        }
    } else {
        SetRegister(71, static_cast<std::uint32_t>(top));
    }
    sensorTop = top;
}

// The width takes one of three forms: a right edge on multisensor cameras, a plain size in
// register 72, or a size plus 7 in page 4 on older firmware.
void KS7000Client::WriteSensorWidth(std::int32_t width) {
    SetPage(kPageImage);
    if (Multisensor()) {
        // The right edge register: in half regime both edges are kept halved,
        // so the right edge is half the width past the left edge register.
        const std::int32_t left = GetSensorLeft();
        // Selected again so that the write below does not depend on the page GetSensorLeft leaves
        // behind.
        SetPage(kPageImage);
        if (multisensorRegime == imHALF) {
            // Width 640 at left 320 gives 320 + 160 = 480 here; outside half regime the same
            // window gives 960 in register 213.
            SetRegister(217, static_cast<std::uint32_t>(width / 2 + left / 2));
        } else {
            SetRegister(213, static_cast<std::uint32_t>(width + left));
        }
    } else if (HasSensorWindowRegisters(GetVersion())) {
        SetRegister(72, static_cast<std::uint32_t>(width));
    } else {
        // Older firmware keeps the sensor size in page 4, offset by 7.
        SetPage(4);
        // A width of 640 is stored as 647. Page 4 stays selected after this, which is one reason
        // why window code selects its page before it uses a register.
        SetRegister(4, static_cast<std::uint32_t>(width + 7));
    }
    // The field is updated before SetLighting runs, so that code reading it there sees the new
    // width.
    sensorWidth = width;
    // The flicker-free exposure depends on the line length.
    SetLighting(cachedLighting);
}

// The bottom edge is derived from the top in the same way: height 480 at top 240 gives 360 in
// register 219 in half regime and 720 in register 215 otherwise. Lighting is not applied again, as
// the line length stays the same.
void KS7000Client::WriteSensorHeight(std::int32_t height) {
    SetPage(kPageImage);
    if (Multisensor()) {
        const std::int32_t top = GetSensorTop();
        SetPage(kPageImage);
        if (multisensorRegime == imHALF) {
            SetRegister(219, static_cast<std::uint32_t>(height / 2 + top / 2));
        } else {
            SetRegister(215, static_cast<std::uint32_t>(height + top));
        }
    } else if (HasSensorWindowRegisters(GetVersion())) {
        SetRegister(73, static_cast<std::uint32_t>(height));
    } else {
        SetPage(4);
        // In page 4 the height sits in register 3 and the width in register 4, the reverse of the
        // usual order.
        SetRegister(3, static_cast<std::uint32_t>(height + 7));
    }
    sensorHeight = height;
}

// ---- sensor window setters ----------------------------------------------------------

void KS7000Client::SetSensorLeft(std::int32_t left) {
    // The range is tested on the raw value, before rounding, against the model's full sensor
    // width.
    const auto maxWidth = static_cast<std::int32_t>(MaxWidth(cameraRecord));
    Require(left >= 0 && left <= maxWidth - kMinWidth, "left ordinate out of range");
    // Where the camera does not offer the width parameter, the cached width still takes part in
    // the fitting but is not written.
    const bool widthAvailable = IsAvailable(cpSENSOR_WIDTH, cameraRecord);
    std::int32_t width = widthAvailable ? GetSensorWidth() : sensorWidth;
    AlignOriginFirst(maxWidth, 32, 32, left, width);
    // The left goes first, because WriteSensorWidth reads the left back on multisensor cameras to
    // work out the right edge.
    WriteSensorLeft(left);
    // The comparison is with the cached width, not with the one just read, so a width that the
    // fitting cut or rounded is written, and that also applies the lighting again.
    if (width != sensorWidth && widthAvailable) {
        WriteSensorWidth(width);
    }
}

// The top moves on a grid of 2 lines and the height on one of 16. With a sensor height of 1024,
// top 601 and height 480 become top 602 and height 416: 422 lines remain, and 422 rounds down to
// 416.
void KS7000Client::SetSensorTop(std::int32_t top) {
    const auto maxHeight = static_cast<std::int32_t>(MaxHeight(cameraRecord));
    Require(top >= 0 && top <= maxHeight - kMinHeight, "top ordinate out of range");
    const bool heightAvailable = IsAvailable(cpSENSOR_HEIGHT, cameraRecord);
    std::int32_t height = heightAvailable ? GetSensorHeight() : sensorHeight;
    AlignOriginFirst(maxHeight, 2, 16, top, height);
    WriteSensorTop(top);
    if (height != sensorHeight && heightAvailable) {
        WriteSensorHeight(height);
    }
}

// Here the requested width has priority and the left yields. The check comes before rounding, so
// 330 is accepted and becomes 320.
void KS7000Client::SetSensorWidth(std::int32_t width) {
    const auto maxWidth = static_cast<std::int32_t>(MaxWidth(cameraRecord));
    Require(width >= kMinWidth && width <= maxWidth, "width out of range");
    const bool leftAvailable = IsAvailable(cpSENSOR_LEFT, cameraRecord);
    std::int32_t left = leftAvailable ? GetSensorLeft() : sensorLeft;
    AlignSizeFirst(maxWidth, 32, 32, left, width);
    WriteSensorWidth(width);
    // The left is written only when rounding or the right border moved it away from the cached
    // value and the camera offers that parameter.
    if (left != sensorLeft && leftAvailable) {
        WriteSensorLeft(left);
    }
}

// The requested height has priority; the top moves up when the window would pass the lower border.
void KS7000Client::SetSensorHeight(std::int32_t height) {
    const auto maxHeight = static_cast<std::int32_t>(MaxHeight(cameraRecord));
    Require(height >= kMinHeight && height <= maxHeight, "height out of range");
    const bool topAvailable = IsAvailable(cpSENSOR_TOP, cameraRecord);
    std::int32_t top = topAvailable ? GetSensorTop() : sensorTop;
    AlignSizeFirst(maxHeight, 2, 8, top, height);
    WriteSensorHeight(height);
    if (top != sensorTop && topAvailable) {
        WriteSensorTop(top);
    }
}

// ---- black-white window ---------------------------------------------------------------

std::int32_t KS7000Client::GetBw(std::uint8_t reg) {
    // Registers 83 and 84 hold sizes, unlike the image window's 105 and 106, which hold far edges,
    // so nothing has to be subtracted here.
    SetPage(kPageImage);
    return static_cast<std::int32_t>(GetRegister(reg));
}

// The limits come from kBlackWhiteCamera, but whether the width may be written is decided by the
// connected camera's own record.
void KS7000Client::SetBwLeft(std::int32_t left) {
    const auto maxWidth = static_cast<std::int32_t>(MaxWidth(kBlackWhiteCamera));
    Require(left >= 0 && left <= maxWidth - kMinWidth, "left balck-white ordinate out of range");
    const bool widthAvailable = IsAvailable(cpBW_WIDTH, cameraRecord);
    std::int32_t width = widthAvailable ? GetBw(83) : bwWidth;
    AlignOriginFirst(maxWidth, 32, 32, left, width);
    SetPage(kPageImage);
    SetRegister(81, static_cast<std::uint32_t>(left));
    bwLeft = left;
    // A width that the fitting left equal to the cached one is not sent again, which also spares
    // the lighting update.
    if (width != bwWidth && widthAvailable) {
        SetPage(kPageImage);
        SetRegister(83, static_cast<std::uint32_t>(width));
        bwWidth = width;
        SetLighting(cachedLighting);
    }
}

// The fitting matches SetSensorTop with the black-white limits. A changed height needs no lighting
// update, unlike a changed width.
void KS7000Client::SetBwTop(std::int32_t top) {
    const auto maxHeight = static_cast<std::int32_t>(MaxHeight(kBlackWhiteCamera));
    Require(top >= 0 && top <= maxHeight - kMinHeight, "top ordinate out of range");
    const bool heightAvailable = IsAvailable(cpBW_HEIGHT, cameraRecord);
    std::int32_t height = heightAvailable ? GetBw(84) : bwHeight;
    AlignOriginFirst(maxHeight, 2, 16, top, height);
    SetPage(kPageImage);
    SetRegister(82, static_cast<std::uint32_t>(top));
    bwTop = top;
    if (height != bwHeight && heightAvailable) {
        SetPage(kPageImage);
        SetRegister(84, static_cast<std::uint32_t>(height));
        bwHeight = height;
    }
}

void KS7000Client::SetBwWidth(std::int32_t width) {
    const auto maxWidth = static_cast<std::int32_t>(MaxWidth(kBlackWhiteCamera));
    Require(width >= kMinWidth && width <= maxWidth, "width out of range");
    const bool leftAvailable = IsAvailable(cpBW_LEFT, cameraRecord);
    std::int32_t left = leftAvailable ? GetBw(81) : bwLeft;
    AlignSizeFirst(maxWidth, 32, 32, left, width);
    SetPage(kPageImage);
    SetRegister(83, static_cast<std::uint32_t>(width));
    bwWidth = width;
    // The width affects the exposure, so the lighting is applied as soon as the new width is
    // stored, before the left is corrected.
    SetLighting(cachedLighting);
    if (left != bwLeft && leftAvailable) {
        // SetLighting ran since the last SetPage, so the page is selected again before the left is
        // written.
        SetPage(kPageImage);
        SetRegister(81, static_cast<std::uint32_t>(left));
        bwLeft = left;
    }
}

// The height goes out first, then the top if the fitting moved it. Both registers hold plain
// values, so neither write depends on the other.
void KS7000Client::SetBwHeight(std::int32_t height) {
    const auto maxHeight = static_cast<std::int32_t>(MaxHeight(kBlackWhiteCamera));
    Require(height >= kMinHeight && height <= maxHeight, "height out of range");
    const bool topAvailable = IsAvailable(cpBW_TOP, cameraRecord);
    std::int32_t top = topAvailable ? GetBw(82) : bwTop;
    AlignSizeFirst(maxHeight, 2, 16, top, height);
    SetPage(kPageImage);
    SetRegister(84, static_cast<std::uint32_t>(height));
    bwHeight = height;
    if (top != bwTop && topAvailable) {
        SetPage(kPageImage);
        SetRegister(82, static_cast<std::uint32_t>(top));
        bwTop = top;
    }
}

// ---- image window ----------------------------------------------------------------------

std::int32_t KS7000Client::GetWindowLeft() {
    SetPage(kPageImage);
    if (Multisensor()) {
        Bank bank{};
        // Reading has no meaningful answer in a regime without registers, so this throws, whereas
        // the setters return without writing in that case.
        if (!MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            throw EKSParameterUnknown("bad multisensor_resolution");
        }
        return static_cast<std::int32_t>(GetRegister(bank.left));
    }
    // Single-sensor cameras keep the image window in 103 left, 104 top, 105 right and 106 bottom.
    return static_cast<std::int32_t>(GetRegister(103));
}

std::int32_t KS7000Client::GetWindowTop() {
    SetPage(kPageImage);
    if (Multisensor()) {
        Bank bank{};
        if (!MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            throw EKSParameterUnknown("bad multisensor_resolution");
        }
        return static_cast<std::int32_t>(GetRegister(bank.top));
    }
    return static_cast<std::int32_t>(GetRegister(104));
}

std::int32_t KS7000Client::GetWindowWidth() {
    // The camera stores edges, so the width is right minus left: 960 and 320 give 640. On
    // multisensor cameras the result stays in register units, and in half regime WriteSensorLeft
    // puts halved numbers into the same left register.
    SetPage(kPageImage);
    if (Multisensor()) {
        Bank bank{};
        if (!MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            throw EKSParameterUnknown("bad multisensor_resolution");
        }
        // The right edge is read in a statement of its own, because C++ does not fix the order in
        // which the two operands of a subtraction are evaluated.
        const auto right = static_cast<std::int32_t>(GetRegister(bank.right));
        return right - static_cast<std::int32_t>(GetRegister(bank.left));
    }
    const auto right = static_cast<std::int32_t>(GetRegister(105));
    return right - static_cast<std::int32_t>(GetRegister(103));
}

std::int32_t KS7000Client::GetWindowHeight() {
    SetPage(kPageImage);
    if (Multisensor()) {
        Bank bank{};
        if (!MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            throw EKSParameterUnknown("bad multisensor_resolution");
        }
        // Bottom minus top, read in that order; edges of 720 and 240 give a height of 480.
        const auto bottom = static_cast<std::int32_t>(GetRegister(bank.bottom));
        return bottom - static_cast<std::int32_t>(GetRegister(bank.top));
    }
    const auto bottom = static_cast<std::int32_t>(GetRegister(106));
    return bottom - static_cast<std::int32_t>(GetRegister(104));
}

namespace {

// Window writers of the single-sensor models: the right and bottom registers
// hold the far edges.
void WriteWindowOrigin(KS7000Client& client, std::uint8_t reg, std::int32_t origin) {
    // Used for far edges too: SetWindowWidth passes width + left. The value is neither checked nor
    // aligned here.
    client.SetPage(kPageImage);
    client.SetRegister(reg, static_cast<std::uint32_t>(origin));
}

}  // namespace

// Multisensor cameras take the value as given, with one register write; the range check, the grid
// and the cached size belong to the single-sensor path.
void KS7000Client::SetWindowLeft(std::int32_t left) {
    if (Multisensor()) {
        Bank bank{};
        if (MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            WriteWindowOrigin(*this, bank.left, left);
        }
        return;
    }
    // The image window is bounded by the current sensor window, not by the model's maximum, so the
    // sensor window has to be set first.
    const std::int32_t sensorW = GetSensorWidth();
    std::int32_t width = GetWindowWidth();
    Require(left >= 0 && left <= sensorW - kMinWidth, "left ordinate out of range");
    AlignOriginFirst(sensorW, 32, 32, left, width);
    WriteWindowOrigin(*this, 103, left);
    SetPage(kPageImage);
    // The right edge is the fitted width plus the left read back from register 103, which is why
    // the left is written first. Left 320 and width 640 give 960. Leaving this out would keep the
    // old right edge and change the width.
    SetRegister(105,
                static_cast<std::uint32_t>(width + static_cast<std::int32_t>(GetRegister(103))));
    windowWidth = width;
}

// With a sensor height of 960, top 300 and height 720 are fitted to height 656, because 660 lines
// remain and 660 rounds down to a multiple of 16. The bottom register then gets 956.
void KS7000Client::SetWindowTop(std::int32_t top) {
    if (Multisensor()) {
        Bank bank{};
        if (MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            WriteWindowOrigin(*this, bank.top, top);
        }
        return;
    }
    const std::int32_t sensorH = GetSensorHeight();
    std::int32_t height = GetWindowHeight();
    Require(top >= 0 && top <= sensorH - kMinHeight, "top ordinate out of range");
    AlignOriginFirst(sensorH, 2, 16, top, height);
    WriteWindowOrigin(*this, 104, top);
    SetPage(kPageImage);
    SetRegister(106,
                static_cast<std::uint32_t>(height + static_cast<std::int32_t>(GetRegister(104))));
    windowHeight = height;
}

void KS7000Client::SetWindowWidth(std::int32_t width) {
    if (Multisensor()) {
        Bank bank{};
        if (MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            // The bank lookup has just succeeded for this regime, so GetWindowLeft finds its bank
            // as well. The width is then stored as a far edge.
            const std::int32_t left = GetWindowLeft();
            WriteWindowOrigin(*this, bank.right, width + left);
        }
        return;
    }
    const std::int32_t sensorW = GetSensorWidth();
    std::int32_t left = GetWindowLeft();
    Require(width >= kMinWidth && width <= sensorW, "width out of range");
    AlignSizeFirst(sensorW, 32, 32, left, width);
    // The left is written even if the fitting did not move it, and the right edge is built on the
    // value read back.
    WriteWindowOrigin(*this, 103, left);
    SetPage(kPageImage);
    SetRegister(105,
                static_cast<std::uint32_t>(width + static_cast<std::int32_t>(GetRegister(103))));
    windowWidth = width;
}

// Mirrors the width setter on the vertical axis: the height has priority, the top yields, and the
// bottom register is written last because it builds on the top.
void KS7000Client::SetWindowHeight(std::int32_t height) {
    if (Multisensor()) {
        Bank bank{};
        if (MultisensorBank(multisensorRegime, sensorIndex, bank)) {
            const std::int32_t top = GetWindowTop();
            WriteWindowOrigin(*this, bank.bottom, height + top);
        }
        return;
    }
    const std::int32_t sensorH = GetSensorHeight();
    std::int32_t top = GetWindowTop();
    Require(height >= kMinHeight && height <= sensorH, "height out of range");
    AlignSizeFirst(sensorH, 2, 16, top, height);
    WriteWindowOrigin(*this, 104, top);
    SetPage(kPageImage);
    SetRegister(106,
                static_cast<std::uint32_t>(height + static_cast<std::int32_t>(GetRegister(104))));
    windowHeight = height;
}
