/*
 * Turns a program's version block into a file version and a company name, and picks from that name
 * the text a camera model is shown under. The Producer constructors fetch the raw bytes and hand
 * them to ReadBlock, which fills the fields as far as the block allows and leaves the others
 * empty. ConformityModelTextForProducer copies the model table into maps when it is made, and
 * ModelText only reads them afterwards. ModelTextFor keeps one such object for the whole process,
 * while VersionText works from the Producer it is given.
 */
#include "settings/Producer.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "foundation/Exception.h"
#include "foundation/ModelTable.h"
#include "settings/VersionBlock.h"

namespace {

constexpr std::size_t kPathBufferSize = 8192;

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Blanks and control characters, as the version texts are trimmed.
bool IsTrimmed(unsigned char c) {
    return c <= ' ' || c == 0x7F;
}

std::string Trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsTrimmed(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && IsTrimmed(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// The caller makes sure that four bytes exist from at onwards; nothing is checked here.
std::uint32_t LE32(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::string RunningProgramPath() {
    std::vector<char> buffer(kPathBufferSize);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path without an error and adds no NUL. A result that fills the buffer
    // may therefore be cut, and counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        throw Exception("GetModuleFileName");
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

Producer::Producer() {
    // Called only for its exception when the path cannot be obtained; the path itself is not used.
    RunningProgramPath();
    // The running image itself, which stays readable even if the file on disk
    // was replaced since the start.
    ReadBlock(ReadVersionBlock("/proc/self/exe"));
}

Producer::Producer(const std::string& programFile) {
    ReadBlock(ReadVersionBlock(programFile));
}

// The private tag type tells this constructor apart from the public ones, so outside code gets
// here through FromBlock.
Producer::Producer(FromBytes, std::vector<unsigned char> block) {
    ReadBlock(std::move(block));
}

Producer Producer::FromBlock(std::vector<unsigned char> block) {
    return Producer(FromBytes{}, std::move(block));
}

void Producer::ReadBlock(std::vector<unsigned char> block) {
    if (block.empty()) {
        return;
    }
    // Moved before parsing, so block_ keeps the bytes even when they turn out not to be a version
    // block.
    block_ = std::move(block);
    const std::optional<VersionBlock> parsed = VersionBlock::Parse(block_);
    if (!parsed) {
        return;
    }

    // Two little-endian words hold four 16-bit numbers, high half first: 0x00010002 and 0x00030004
    // give 1, 2, 3, 4. Each number keeps only its low byte.
    if (const auto fixed = parsed->Query("\\"); fixed && fixed->size() >= 8) {
        const std::uint32_t ms = LE32(*fixed, 0);
        const std::uint32_t ls = LE32(*fixed, 4);
        fileVersion_ = {static_cast<unsigned char>(ms >> 16), static_cast<unsigned char>(ms & 0xFF),
                        static_cast<unsigned char>(ls >> 16),
                        static_cast<unsigned char>(ls & 0xFF)};
    }

    const auto translations = parsed->Query("\\VarFileInfo\\Translation");
    if (!translations) {
        return;
    }
    // Each translation is four bytes, language then code page, both little-endian: 09 04 B0 04
    // asks for "\StringFileInfo\040904b0\CompanyName". The first one with a company name ends the
    // search, even if that name is empty, and a remainder of fewer than four bytes is ignored.
    for (std::size_t at = 0; at + 4 <= translations->size(); at += 4) {
        const auto& t = *translations;
        const auto language = static_cast<unsigned>(t[at] | (t[at + 1] << 8));
        const auto codePage = static_cast<unsigned>(t[at + 2] | (t[at + 3] << 8));
        // Both numbers are at most 0xFFFF, so the name takes 36 characters and a NUL.
        char name[64];
        std::snprintf(name, sizeof name, "\\StringFileInfo\\%04x%04x\\CompanyName", language,
                      codePage);
        if (const auto company = parsed->Query(name)) {
            // A text value ends at its first NUL, as the resource strings do.
            std::string text(company->begin(), company->end());
            text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            companyName_ = Trim(text);
            return;
        }
    }
}

// Compares the whole name apart from ASCII case, whereas BrandEntry is content with a brand key
// anywhere inside it.
bool Producer::IsOwnBrand() const {
    return LowerAscii(companyName_) == LowerAscii(makerName_);
}

std::string Producer::BrandText() const {
    return IsOwnBrand() ? "KS" : companyName_;
}

ConformityModelTextForProducer::ConformityModelTextForProducer() {
    FillTables();
}

ConformityModelTextForProducer::ConformityModelTextForProducer(Producer producer)
    : producer_(std::move(producer)) {
    FillTables();
}

void ConformityModelTextForProducer::FillTables() {
    for (const ModelRow& row : kModelTable) {
        const CAMERA_MODEL model = row.cameraModel;
        defaults_[model] = std::string(row.text);
        for (const BrandModelName& brand : row.brands) {
            // Empty names are left out, so a brand with no AI names has no key in aiBrands_ and
            // cannot stop the search in BrandEntry. Brand keys are copied as they stand, and since
            // ModelText searches a lower-case company name, they must be lower case to be found.
            if (!brand.name.empty()) {
                brands_[std::string(brand.brand)][model] = std::string(brand.name);
            }
            if (!brand.aiName.empty()) {
                aiBrands_[std::string(brand.brand)][model] = std::string(brand.aiName);
            }
        }
    }
}

namespace {

// Only the first brand key (in key order) found in the company key is
// consulted; a brand without the model gives an empty text.
std::string BrandEntry(const std::map<std::string, std::map<CAMERA_MODEL, std::string>>& brands,
                       const std::string& key, CAMERA_MODEL model) {
    // With the keys "ab" and "abc", the company "abc ltd" gets the names of "ab", which sorts
    // first.
    for (const auto& [brand, names] : brands) {
        if (key.find(brand) != std::string::npos) {
            const auto it = names.find(model);
            return it != names.end() ? it->second : std::string();
        }
    }
    return {};
}

}  // namespace

std::string ConformityModelTextForProducer::ModelText(CAMERA_MODEL model, bool ai,
                                                      bool appendM) const {
    const std::string key = LowerAscii(producer_.CompanyName());
    std::string text;
    // The lookups run from the most special to the most general: AI name, brand name, default. An
    // empty text means "not found" and moves on to the next, so an AI variant without a name of
    // its own is shown under the ordinary one.
    if (ai) {
        text = BrandEntry(aiBrands_, key, model);
    }
    if (text.empty()) {
        text = BrandEntry(brands_, key, model);
    }
    if (text.empty()) {
        const auto it = defaults_.find(model);
        text = it != defaults_.end() ? it->second : std::string();
    }
    if (text.empty()) {
        text = "UNKNOWN";
    }
    if (producer_.IsOwnBrand() && appendM) {
        text += 'M';
    }
    return text;
}

CAMERA_MODEL ModelFromCode(int code) {
    // A negative code would turn into a large unsigned one, so it goes straight to the fallback.
    // The fallback row is used without a null check and must exist in the table.
    const ModelRow* row = code < 0 ? nullptr : FindModelRow(static_cast<std::uint32_t>(code));
    return (row ? row : FindModelRow(kFallbackModelCode))->cameraModel;
}

std::string ModelTextFor(CAMERA_MODEL model, bool ai, bool appendM) {
    // Initialised once, even when several threads call at the same time. If the constructor
    // throws, the exception reaches the caller and the next call tries again.
    static const ConformityModelTextForProducer table;
    return table.ModelText(model, ai, appendM);
}

std::string ModelTextForCode(int code) {
    return ModelTextFor(ModelFromCode(code), false, false);
}

std::string VersionText(const std::string& program, const Producer& producer) {
    std::string text = program + " (Kestrel) ";
    const std::vector<unsigned char> bytes = producer.FileVersion();
    if (bytes.empty()) {
        text += "unknown version: the program carries no version block";
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += '.';
        }
        // The byte is promoted to int here, so 1 is written as the digit "1" and not as a control
        // character.
        text += std::to_string(bytes[i]);
    }
    text += '\n';
    if (!producer.CompanyName().empty()) {
        text += producer.CompanyName() + '\n';
    }
    return text;
}
