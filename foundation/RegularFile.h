#pragma once
// Every file Kestrel reads is opened here: only a regular file is read (a
// FIFO would block for ever, a device never end), and never more than what
// such a file can sensibly hold.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// The caps: a firmware file of 16-bit words in text, a register state file,
// the settings file and a hardware image.
inline constexpr std::uint64_t kFirmwareFileLimit = 16u << 20;
inline constexpr std::uint64_t kStateFileLimit = 1u << 20;
inline constexpr std::uint64_t kSettingsFileLimit = 1u << 20;
inline constexpr std::uint64_t kHardwareImageLimit = 256u << 20;

enum class FileFault { None, CannotOpen, NotRegular, TooBig, ReadFailed };

struct OpenedFile {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
    std::uint64_t size = 0;
    FileFault fault = FileFault::None;
};

// Opens `path` for reading when it is a regular file of at most `limit` bytes.
OpenedFile OpenRegularFile(const std::string& path, std::uint64_t limit);

struct FileBytes {
    std::string bytes;
    FileFault fault = FileFault::None;
};

// The whole of a regular file of at most `limit` bytes.
FileBytes ReadRegularFile(const std::string& path, std::uint64_t limit);

// "Can't open file: <path>", "Not a regular file: <path>", "File too big: <path>
// (over <limit> bytes)", "Can't read file: <path>"; empty for None.
std::string FileFaultText(FileFault fault, const std::string& path, std::uint64_t limit);
