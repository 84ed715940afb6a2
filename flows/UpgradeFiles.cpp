/*
 * Recognises upgrade files by comparing the start of a path's last part with the prefix of their
 * kind, ignoring case.
 */
#include "flows/UpgradeFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative values, which a plain char may hold, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap for a shorter text.
    return text.size() >= suffix.size() &&
           StartsWithIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

const char* UpgradeFilePrefix(UpgradeFileKind kind) {
    return kind == UpgradeFileKind::Firmware ? kFirmwareFilePrefix : kHardwareFilePrefix;
}

bool IsUpgradeFileName(const std::string& path, UpgradeFileKind kind) {
    return StartsWithIgnoringCase(std::filesystem::path(path).filename().string(),
                                  UpgradeFilePrefix(kind));
}
