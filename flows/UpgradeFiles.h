#pragma once

#include <string>

// Upgrade files are recognised by the start of their names, in any letter case.
inline constexpr char kFirmwareFilePrefix[] = "fwupdate";
inline constexpr char kHardwareFilePrefix[] = "hwupdate";

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix);
