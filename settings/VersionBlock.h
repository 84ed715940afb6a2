#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The program's version block: build metadata kept in an ELF section of its
// own, so a stripped program still carries it. The block is a list of named
// values looked up like a version resource:
//   "\"                                   fixed record: file version words MS, LS
//   "\VarFileInfo\Translation"            language and code-page pairs
//   "\StringFileInfo\llllcccc\CompanyName" one text per translation
//
// Layout (little-endian): "KSVB", format byte 1, a zero byte, u16 entry count,
// then per entry u16 name length, name, u32 value length, value.

inline constexpr char kVersionBlockSectionName[] = "kestrel_version";

// Places a block built by MakeVersionBlock in the section; `used` and `retain`
// keep it through the linker although no code refers to it.
#define KESTREL_VERSION_BLOCK_SECTION [[gnu::section("kestrel_version"), gnu::used, gnu::retain]]

struct VersionBlockEntry {
    std::string_view name;
    std::string_view value;  // raw bytes
};

namespace version_block_detail {

inline constexpr std::array<char, 4> kMagic = {'K', 'S', 'V', 'B'};
inline constexpr unsigned char kFormat = 1;
inline constexpr std::size_t kHeaderSize = 8;

constexpr void PutLE(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

}  // namespace version_block_detail

// Encodes the entries; usable at compile time for the embedded block and at
// run time by tests. Names above 65535 bytes or more than 65535 entries are
// not representable and give an empty result.
constexpr std::vector<unsigned char> EncodeVersionBlock(
    std::span<const VersionBlockEntry> entries) {
    using namespace version_block_detail;
    std::vector<unsigned char> out;
    if (entries.size() > 0xFFFF) {
        return out;
    }
    for (char c : kMagic) {
        out.push_back(static_cast<unsigned char>(c));
    }
    out.push_back(kFormat);
    out.push_back(0);
    PutLE(out, static_cast<std::uint32_t>(entries.size()), 2);
    for (const VersionBlockEntry& e : entries) {
        if (e.name.size() > 0xFFFF || e.value.size() > 0xFFFFFFFFu) {
            return {};
        }
        PutLE(out, static_cast<std::uint32_t>(e.name.size()), 2);
        for (char c : e.name) {
            out.push_back(static_cast<unsigned char>(c));
        }
        PutLE(out, static_cast<std::uint32_t>(e.value.size()), 4);
        for (char c : e.value) {
            out.push_back(static_cast<unsigned char>(c));
        }
    }
    return out;
}

// The fixed record's value: file version words MS = a.b, LS = c.d.
constexpr std::array<char, 8> VersionFixedValue(std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                                std::uint16_t d) {
    const std::uint32_t ms = (std::uint32_t{a} << 16) | b;
    const std::uint32_t ls = (std::uint32_t{c} << 16) | d;
    std::array<char, 8> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(ms >> (8 * i));
        out[4 + i] = static_cast<char>(ls >> (8 * i));
    }
    return out;
}

// One translation pair: 16-bit language, 16-bit code page.
constexpr std::array<char, 4> VersionTranslationValue(std::uint16_t language,
                                                      std::uint16_t codePage) {
    return {static_cast<char>(language), static_cast<char>(language >> 8),
            static_cast<char>(codePage), static_cast<char>(codePage >> 8)};
}

template <std::size_t N>
constexpr std::string_view AsBytes(const std::array<char, N>& bytes) {
    return {bytes.data(), N};
}

// Fixed-size copy of an encoded block, for placing it in the section.
template <std::size_t N>
constexpr std::array<unsigned char, N> VersionBlockArray(
    std::span<const VersionBlockEntry> entries) {
    const std::vector<unsigned char> bytes = EncodeVersionBlock(entries);
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i) {
        out[i] = bytes[i];
    }
    return out;
}

// A parsed block; lookups by name ignore letter case, as version resources do.
class VersionBlock {
public:
    // Null when the bytes are not a well-formed block.
    static std::optional<VersionBlock> Parse(std::span<const unsigned char> bytes);

    // The value bytes of the entry, null when there is none.
    std::optional<std::vector<unsigned char>> Query(std::string_view name) const;

private:
    struct Entry {
        std::string name;
        std::vector<unsigned char> value;
    };
    std::vector<Entry> entries_;
};

// The raw bytes of the version block section of an ELF file; empty when the
// file cannot be read, is not ELF, or has no such section.
std::vector<unsigned char> ReadVersionBlock(const std::string& file);
