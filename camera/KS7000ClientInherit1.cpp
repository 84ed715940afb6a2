/*
 * Answers what a camera may be asked and which lighting register values suit it, using four
 * constant tables, and guards access to the identity record. IsAvailable requires a parameter to
 * be in the sets found for the model and for both version words. LightingRegisterSet turns image
 * widths into register values where a rule exists and otherwise copies fixed ones. The tables do
 * not change once built and are shared by all clients, so lookups hand out pointers into them.
 * GetVersion and GetModel need an identification first and throw while the recorded version is 0.
 */
#include "camera/KS7000ClientInherit1.h"

#include <initializer_list>

#include "foundation/GException.h"
#include "foundation/ModelTable.h"

namespace {

using Set = KS7000ClientInherit1::Available::Set;

// Inclusive ranges of parameter values.
Set Ranges(std::initializer_list<std::pair<int, int>> ranges) {
    Set set;
    for (const auto& [first, last] : ranges) {
        for (int p = first; p <= last; ++p) {
            // A pair whose last value is below its first adds nothing. A value outside 0 to
            // kCameraParameterCount - 1 makes bitset::set throw std::out_of_range, so a bad range
            // shows up while the table is built.
            set.set(static_cast<std::size_t>(p));
        }
    }
    return set;
}

}  // namespace

// ---- Available ------------------------------------------------------------

KS7000ClientInherit1::Available::Available() {
    std::map<ModelKind, Set> byKind;
    byKind[ModelKind::Early] = Ranges({{0, 13}, {31, 32}, {53, 53}, {60, 61}, {65, 70}});
    byKind[ModelKind::Common] = Ranges({{0, 20}, {24, 32}, {37, 42}, {44, 53}, {60, 70}});
    byKind[ModelKind::OwnRules] =
        Ranges({{0, 13}, {21, 23}, {29, 36}, {43, 53}, {60, 62}, {65, 70}});
    byKind[ModelKind::Multisensor] =
        Ranges({{0, 20}, {24, 32}, {37, 42}, {44, 44}, {53, 59}, {62, 70}});
    for (const ModelRow& row : kModelTable) {
        // at() throws for a kind without a set above, so a new ModelKind used in kModelTable needs
        // its own entry here first.
        byModel_[row.code] = byKind.at(row.kind);
    }

    // The quality parameters and doublescan come with the trailer, the
    // image window with the second version word, the register 79 timing on
    // its own.
    byVersion_[0] = Ranges({{0, 8}, {13, 13}, {21, 23}, {29, 36}, {43, 43}, {53, 62}, {65, 70}});
    byVersion_[kTrailerVersionAbove + 1] =
        Ranges({{0, 13}, {21, 23}, {29, 36}, {43, 43}, {53, 62}, {65, 70}});
    byVersion_[50217] = Ranges({{0, 23}, {29, 36}, {43, 43}, {53, 62}, {65, 70}});
    byVersion_[52024] = Ranges({{0, 36}, {43, 43}, {53, 62}, {65, 70}});
    byVersion_[kVersionBVersionAbove + 1] = Ranges({{0, 43}, {53, 62}, {65, 70}});
    byVersion_[52109] = Ranges({{0, 44}, {53, 62}, {65, 70}});
    byVersion_[61215] = Ranges({{0, 62}, {65, 70}});
    byVersion_[kReg79VersionAbove + 1] = Ranges({{0, 70}});

    // A second word of 4 falls to key 0, which refuses 37 to 42; from 5 on they are allowed.
    byVersionB_[0] = Ranges({{0, 36}, {43, 70}});
    byVersionB_[5] = Ranges({{0, 70}});
}

const KS7000ClientInherit1::Available& KS7000ClientInherit1::Available::Instance() {
    static const Available instance;
    return instance;
}

bool KS7000ClientInherit1::Available::IsAvailable(CAMERA_PARAMETER parameter,
                                                  const Camera& camera) const {
    // Checked first, since bitset::test throws for a position outside the set and the cast would
    // turn a negative value into a huge one.
    if (parameter < 0 || parameter >= kCameraParameterCount) {
        return false;
    }
    const auto bit = static_cast<std::size_t>(parameter);
    const auto model = byModel_.find(camera.model);
    if (model == byModel_.end() || !model->second.test(bit)) {
        return false;
    }
    // Descending keys: lower_bound finds the largest key not above the version.
    const auto version = byVersion_.lower_bound(camera.version);
    if (version == byVersion_.end() || !version->second.test(bit)) {
        return false;
    }
    const auto versionB = byVersionB_.lower_bound(camera.versionB);
    return versionB != byVersionB_.end() && versionB->second.test(bit);
}

// ---- SensorSizeMax --------------------------------------------------------

KS7000ClientInherit1::SensorSizeMax::SensorSizeMax() {
    for (const ModelRow& row : kModelTable) {
        sizes_[row.code] = {static_cast<std::uint32_t>(row.sensorMax.width),
                            static_cast<std::uint32_t>(row.sensorMax.height)};
    }
}

const KS7000ClientInherit1::SensorSizeMax& KS7000ClientInherit1::SensorSizeMax::Instance() {
    static const SensorSizeMax instance;
    return instance;
}

const std::pair<std::uint32_t, std::uint32_t>* KS7000ClientInherit1::SensorSizeMax::Find(
    std::uint32_t model) const {
    const auto it = sizes_.find(model);
    return it == sizes_.end() ? nullptr : &it->second;
}

// ---- LightingCoefs --------------------------------------------------------

KS7000ClientInherit1::LightingCoefs::LightingCoefs() {
    // The 60 Hz numerators are the 50 Hz ones times 50/60.
    table_[0][7040][4] = {550000, 332};
    table_[0][7010][4] = {550000, 332};
    table_[0][7020][4] = {550000, 398};
    table_[0][7050][4] = {810000, 674};
    table_[0][7024][4] = {550000, 414};
    table_[0][7024][88] = {550000, 267};

    table_[1][7040][4] = {458333, 332};
    table_[1][7010][4] = {458333, 332};
    table_[1][7020][4] = {458333, 398};
    table_[1][7050][4] = {675000, 674};
    table_[1][7024][4] = {458333, 414};
    table_[1][7024][88] = {458333, 267};
}

const KS7000ClientInherit1::LightingCoefs& KS7000ClientInherit1::LightingCoefs::Instance() {
    static const LightingCoefs instance;
    return instance;
}

const KS7000ClientInherit1::LightingCoefs::Registers* KS7000ClientInherit1::LightingCoefs::Find(
    std::int32_t mainsIndex, std::uint32_t model) const {
    const auto mains = table_.find(mainsIndex);
    if (mains == table_.end()) {
        return nullptr;
    }
    const auto entry = mains->second.find(model);
    return entry == mains->second.end() ? nullptr : &entry->second;
}

// ---- LightingConformity ---------------------------------------------------

KS7000ClientInherit1::LightingConformity::LightingConformity() {
    table_[0][7040][4] = 341;
    table_[0][7000][4] = 270;
    table_[0][7010][4] = 285;
    table_[0][7020][4] = 238;
    table_[0][7050][4] = 251;
    table_[0][7024][4] = 235;
    table_[0][7024][88] = 355;
    table_[0][7090][5] = 272;
    table_[0][7095][5] = 272;

    // Close to five sixths of the 50 Hz values, but not by one rounding rule: 285 becomes 237 and
    // 238 becomes 199. A changed value has to be entered in both blocks by hand.
    table_[1][7040][4] = 284;
    table_[1][7000][4] = 225;
    table_[1][7010][4] = 237;
    table_[1][7020][4] = 199;
    table_[1][7050][4] = 209;
    table_[1][7024][4] = 196;
    table_[1][7024][88] = 296;
    table_[1][7090][5] = 227;
    table_[1][7095][5] = 227;
}

const KS7000ClientInherit1::LightingConformity&
KS7000ClientInherit1::LightingConformity::Instance() {
    static const LightingConformity instance;
    return instance;
}

const KS7000ClientInherit1::LightingConformity::Registers*
KS7000ClientInherit1::LightingConformity::Find(std::int32_t mainsIndex, std::uint32_t model) const {
    const auto mains = table_.find(mainsIndex);
    if (mains == table_.end()) {
        return nullptr;
    }
    const auto entry = mains->second.find(model);
    return entry == mains->second.end() ? nullptr : &entry->second;
}

// ---- lookups ----------------------------------------------------------------

void KS7000ClientInherit1::BuildTables() {
    // The tables do not depend on each other, so their order is free, and a repeated call finds
    // them already built.
    Available::Instance();
    SensorSizeMax::Instance();
    LightingCoefs::Instance();
    LightingConformity::Instance();
}

bool KS7000ClientInherit1::IsAvailable(CAMERA_PARAMETER parameter, const Camera& camera) {
    return Available::Instance().IsAvailable(parameter, camera);
}

std::uint32_t KS7000ClientInherit1::MaxWidth(const Camera& camera) {
    const auto* size = SensorSizeMax::Instance().Find(camera.model);
    if (size == nullptr) {
        throw EKSCameraUnknown("");
    }
    return size->first;
}

std::uint32_t KS7000ClientInherit1::MaxHeight(const Camera& camera) {
    const auto* size = SensorSizeMax::Instance().Find(camera.model);
    if (size == nullptr) {
        throw EKSCameraUnknown("");
    }
    return size->second;
}

bool KS7000ClientInherit1::UsesCoefs(std::int32_t mainsIndex, std::uint32_t model) {
    return LightingCoefs::Instance().Find(mainsIndex, model) != nullptr;
}

std::uint32_t KS7000ClientInherit1::CoefValue(const LightingCoefs::Entry& entry,
                                              std::int32_t width) {
    // Rounds numerator / (width + offset) to the nearest integer. For the 7040 at 50 Hz and width
    // 2048, 550000 / (2048 + 332) = 231.09 gives 231. The sum is made in double, so an extreme
    // width cannot overflow it.
    const double divisor = static_cast<double>(width) + entry.second;
    // Only a width read back as garbage gets here; a division by it has no meaning.
    if (divisor <= 0) {
        throw EKSParameterOutOfRange("width out of range");
    }
    return static_cast<std::uint32_t>(entry.first / divisor + 0.5);
}

KS7000ClientInherit1::RegisterValues KS7000ClientInherit1::LightingRegisterSet(
    std::int32_t mainsIndex, const Camera& camera, std::int32_t sensorW, std::int32_t bwW) {
    RegisterValues values;
    // A rule wins where both tables know the model: the 7010 gets a computed value, while the
    // 7000, 7090 and 7095 take the fixed one. If neither table has the model or the mains index,
    // the list stays empty and nothing is thrown.
    if (const auto* coefs = LightingCoefs::Instance().Find(mainsIndex, camera.model)) {
        for (const auto& [reg, entry] : *coefs) {
            // On a 7024 at 50 Hz, sensor width 1920 gives register 4 the value 236 (550000 /
            // 2334), and black-white width 1280 gives register 88 the value 356 (550000 / 1547).
            const std::int32_t w = (camera.model == 7024 && reg == 88) ? bwW : sensorW;
            values.emplace_back(reg, CoefValue(entry, w));
        }
    } else if (const auto* fixed = LightingConformity::Instance().Find(mainsIndex, camera.model)) {
        for (const auto& [reg, value] : *fixed) {
            values.emplace_back(reg, value);
        }
    }
    return values;
}

// ---- the client layer -------------------------------------------------------

KS7000ClientInherit1::KS7000ClientInherit1(std::uint32_t tag) : KS7000ClientBase(tag, 4) {
    BuildTables();
}

KS7000ClientInherit1::~KS7000ClientInherit1() = default;

std::uint32_t KS7000ClientInherit1::GetVersion() const {
    // Zero marks a record that is not filled yet. IdentifyCamera stores a placeholder version
    // before its first transfer, so after a failed attempt this can return the placeholder instead
    // of throwing.
    if (cameraRecord.version == 0) {
        throw EKSCameraUnknown("Version of camera is unknown");
    }
    return cameraRecord.version;
}

std::uint32_t KS7000ClientInherit1::GetModel() const {
    if (cameraRecord.version == 0) {
        throw EKSCameraUnknown("type of camera is unknown");
    }
    return cameraRecord.model;
}

// Empty hook for derived classes. IdentifyCamera calls it when the identity words are set but
// before it reads the image settings, so an override must not count on fresh values in sensorWidth
// and the other caches.
void KS7000ClientInherit1::OnCameraChanged() {}
