/*
 * Finds the version block inside an ELF program file and splits such a block into named values.
 * ReadVersionBlock walks from the ELF header to the section table, from there to the section
 * names, and returns the raw bytes of the section with the wanted name. VersionBlock::Parse takes
 * those bytes, or the same bytes from memory, and copies the entries out for Query to search.
 * Sizes and offsets from the file are checked before they are used to allocate or read, and a
 * failed check gives an empty result, not an exception.
 */
#include "settings/VersionBlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Bounds on what the reader accepts from a file; anything larger is not ours.
constexpr std::uint64_t kMaxBlockSize = 1u << 20;
constexpr std::uint64_t kMaxNameTableSize = 16u << 20;
constexpr std::uint64_t kMaxSectionCount = 1u << 20;

unsigned char LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(static_cast<unsigned char>(x)) ==
                      LowerAscii(static_cast<unsigned char>(y));
           });
}

// A cursor over bytes it does not own, which must outlive it. A failed Take moves nothing.
class ByteReader {
public:
    explicit ByteReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    bool Take(std::size_t n, std::span<const unsigned char>& out) {
        // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a
        // large n.
        if (n > bytes_.size() - pos_) {
            return false;
        }
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool TakeLE(int n, std::uint32_t& out) {
        std::span<const unsigned char> raw;
        if (!Take(static_cast<std::size_t>(n), raw)) {
            return false;
        }
        out = 0;
        // Starts at the last byte, the highest one: 34 12 becomes 0x1234. The result has room for
        // n up to 4.
        for (int i = n - 1; i >= 0; --i) {
            out = (out << 8) | raw[static_cast<std::size_t>(i)];
        }
        return true;
    }

private:
    std::span<const unsigned char> bytes_;
    std::size_t pos_ = 0;
};

// Reads exactly n bytes at offset; false on any shortfall.
bool ReadAt(int fd, std::uint64_t offset, std::uint64_t n, std::vector<unsigned char>& out) {
    out.assign(static_cast<std::size_t>(n), 0);
    std::uint64_t done = 0;
    while (done < n) {
        // pread may deliver less than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated; 0 means the file ended early and fails the read.
        const ssize_t got = ::pread(fd, out.data() + done, static_cast<std::size_t>(n - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Owns the descriptor and closes it on every return path. Copying is barred because two owners
// would close the same number twice; a negative value from a failed open is accepted and left
// alone.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Field access for both ELF classes and byte orders.
struct ElfLayout {
    bool is64 = false;
    bool bigEndian = false;

    std::uint64_t Get(const unsigned char* p, int size) const {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            // Picks the most significant byte first in either order: 01 02 reads as 0x0102
            // big-endian and 0x0201 little-endian.
            const int index = bigEndian ? i : size - 1 - i;
            v = (v << 8) | p[index];
        }
        return v;
    }
    int Word() const { return is64 ? 8 : 4; }  // Elf_Addr / Elf_Off / section size
};

struct SectionHeader {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

// A section of this type takes up no space in the file, so its offset and size must not be used
// for reading.
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kShnXindex = 0xFFFF;

SectionHeader DecodeSection(const ElfLayout& elf, const unsigned char* p) {
    SectionHeader sh;
    sh.name = static_cast<std::uint32_t>(elf.Get(p, 4));
    sh.type = static_cast<std::uint32_t>(elf.Get(p + 4, 4));
    // Flags and address lie between type and offset and are word-sized, so the offset is at 8 + 2
    // * 8 = 24 in the 64-bit form and at 8 + 2 * 4 = 16 in the 32-bit one.
    if (elf.is64) {
        sh.offset = elf.Get(p + 24, 8);
        sh.size = elf.Get(p + 32, 8);
        sh.link = static_cast<std::uint32_t>(elf.Get(p + 40, 4));
    } else {
        sh.offset = elf.Get(p + 16, 4);
        sh.size = elf.Get(p + 20, 4);
        sh.link = static_cast<std::uint32_t>(elf.Get(p + 24, 4));
    }
    return sh;
}

}  // namespace

std::optional<VersionBlock> VersionBlock::Parse(std::span<const unsigned char> bytes) {
    using namespace version_block_detail;
    ByteReader in(bytes);
    std::span<const unsigned char> magic;
    std::uint32_t format = 0;
    std::uint32_t reserved = 0;
    std::uint32_t count = 0;
    // The header is the magic, a format byte, a reserved byte that is read but not tested, and a
    // two-byte entry count. The order of the tests matters, as each Take moves the cursor on.
    if (!in.Take(kMagic.size(), magic) ||
        !std::equal(magic.begin(), magic.end(), kMagic.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) ||
        !in.TakeLE(1, format) || format != kFormat || !in.TakeLE(1, reserved) ||
        !in.TakeLE(2, count)) {
        return std::nullopt;
    }
    VersionBlock block;
    // The count comes from two bytes, so a false one reserves at most 65535 entries.
    block.entries_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t nameSize = 0;
        std::uint32_t valueSize = 0;
        std::span<const unsigned char> name;
        std::span<const unsigned char> value;
        // An entry is a two-byte name length, the name, a four-byte value length and the value.
        // One cut entry rejects the whole block; bytes after the last entry are ignored.
        if (!in.TakeLE(2, nameSize) || !in.Take(nameSize, name) || !in.TakeLE(4, valueSize) ||
            !in.Take(valueSize, value)) {
            return std::nullopt;
        }
        block.entries_.push_back({std::string(name.begin(), name.end()),
                                  std::vector<unsigned char>(value.begin(), value.end())});
    }
    return block;
}

// Compares the full name apart from ASCII case; backslashes have no path meaning here. The first
// match wins, and the caller gets a copy.
std::optional<std::vector<unsigned char>> VersionBlock::Query(std::string_view name) const {
    for (const Entry& e : entries_) {
        if (SameTextAscii(e.name, name)) {
            return e.value;
        }
    }
    return std::nullopt;
}

std::vector<unsigned char> ReadVersionBlock(const std::string& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // fstat asks about the file already open, so the size below belongs to the same file even if
    // the path is replaced meanwhile.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    auto inFile = [fileSize](std::uint64_t offset, std::uint64_t n) {
        // Written without offset + n, which could wrap for values from the file. With 100 bytes,
        // offset 90 and n 20 fail because only 10 remain.
        return offset <= fileSize && n <= fileSize - offset;
    };

    std::vector<unsigned char> ident;
    // The literal is split because 'E' is a hex digit and would otherwise become part of the \x7f
    // escape.
    if (!ReadAt(fd.get(), 0, 16, ident) || std::memcmp(ident.data(),
                                                       "\x7f"
                                                       "ELF",
                                                       4) != 0) {
        return {};
    }
    ElfLayout elf;
    if (ident[4] == 1 || ident[4] == 2) {
        elf.is64 = ident[4] == 2;
    } else {
        return {};
    }
    if (ident[5] == 1 || ident[5] == 2) {
        elf.bigEndian = ident[5] == 2;
    } else {
        return {};
    }

    const std::uint64_t headerSize = elf.is64 ? 64 : 52;
    std::vector<unsigned char> eh;
    if (!ReadAt(fd.get(), 0, headerSize, eh)) {
        return {};
    }
    const int w = elf.Word();
    // Entry point and program header offset, one word each, follow the first 24 bytes, which puts
    // this field at 40 in 64-bit files and at 32 in 32-bit ones.
    const std::uint64_t shoff = elf.Get(eh.data() + 24 + 2 * w, w);
    // This is 52 or 40. Three two-byte fields follow before the entry size, which is therefore at
    // 58 or 46, with the count and the name-table index right after it.
    const std::size_t tail = 24 + 3 * static_cast<std::size_t>(w) + 4;  // after e_flags
    const std::uint64_t shentsize = elf.Get(eh.data() + tail + 6, 2);
    std::uint64_t shnum = elf.Get(eh.data() + tail + 8, 2);
    std::uint64_t shstrndx = elf.Get(eh.data() + tail + 10, 2);
    const std::uint64_t minEntSize = elf.is64 ? 64 : 40;
    // Entries may be larger than the known layout but not smaller, since DecodeSection reads at
    // fixed places. The entry size from the file is the step between them.
    if (shoff == 0 || shentsize < minEntSize) {
        return {};
    }

    // Section 0 carries the real count and name-table index when they overflow.
    std::vector<unsigned char> raw;
    if (!inFile(shoff, shentsize) || !ReadAt(fd.get(), shoff, shentsize, raw)) {
        return {};
    }
    const SectionHeader first = DecodeSection(elf, raw.data());
    if (shnum == 0) {
        shnum = first.size;
    }
    if (shstrndx == kShnXindex) {
        shstrndx = first.link;
    }
    // The count is capped before it is multiplied: 2^20 entries of at most 65535 bytes fit easily
    // in 64 bits. The range test then keeps the buffer within the file's size.
    if (shnum == 0 || shnum > kMaxSectionCount || shstrndx >= shnum ||
        !inFile(shoff, shnum * shentsize) || !ReadAt(fd.get(), shoff, shnum * shentsize, raw)) {
        return {};
    }
    auto section = [&](std::uint64_t i) { return DecodeSection(elf, raw.data() + i * shentsize); };

    const SectionHeader names = section(shstrndx);
    std::vector<unsigned char> nameTable;
    if (names.type == kShtNobits || names.size > kMaxNameTableSize ||
        !inFile(names.offset, names.size) ||
        !ReadAt(fd.get(), names.offset, names.size, nameTable)) {
        return {};
    }
    const std::string_view wanted(kVersionBlockSectionName);
    // Section 0 is a reserved entry and names no real section.
    for (std::uint64_t i = 1; i < shnum; ++i) {
        const SectionHeader sh = section(i);
        if (sh.name >= nameTable.size() || sh.type == kShtNobits) {
            continue;
        }
        const auto* begin = reinterpret_cast<const char*>(nameTable.data()) + sh.name;
        const std::size_t room = nameTable.size() - sh.name;
        // strnlen stops at the table's end, so a last name without a NUL is not read past it.
        const std::string_view name(begin, strnlen(begin, room));
        if (name != wanted) {
            continue;
        }
        std::vector<unsigned char> block;
        // The first section with the name decides: if it is too large or unreadable, the search
        // does not go on. A size of zero gives an empty block, which the caller sees as none.
        if (sh.size > kMaxBlockSize || !inFile(sh.offset, sh.size) ||
            !ReadAt(fd.get(), sh.offset, sh.size, block)) {
            return {};
        }
        return block;
    }
    return {};
}
