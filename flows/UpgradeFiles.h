#pragma once

#include <string>

// Upgrade files are recognised by the start of their names, in any letter case.
inline constexpr char kFirmwareFilePrefix[] = "fwupdate";
inline constexpr char kHardwareFilePrefix[] = "hwupdate";

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix);
bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix);

enum class UpgradeFileKind { Firmware, Hardware };

// The start every file of the kind has in its name.
const char* UpgradeFilePrefix(UpgradeFileKind kind);

// True when the file name, the last part of the path, starts with the kind's
// prefix in any letter case; the folders above it do not count.
bool IsUpgradeFileName(const std::string& path, UpgradeFileKind kind);
