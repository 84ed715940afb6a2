#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "flows/UpgradeFiles.h"

// One folder of upgrade files for a site of several models: each camera gets
// the one file below the folder that fits its model.

// True when `text` holds the model's code (7010) or its name (KS7010): the
// rule by which a firmware file fits a camera.
bool TextNamesModel(const std::string& text, std::uint32_t model);

// A folder that cannot be read, holds no file of the kind, or holds two files
// that fit one model. The text names the folder or both files.
class UpgradeFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UpgradeFolder {
public:
    // Reads every file of the kind below `dir`, in subfolders too. Throws
    // UpgradeFolderError when the folder cannot be read, holds no such file,
    // or two of its files fit one of the known model codes.
    UpgradeFolder(const std::string& dir, UpgradeFileKind kind);

    // The folder, and its files of the kind as full paths, in name order.
    const std::string& Dir() const { return dir_; }
    const std::vector<std::string>& Files() const { return files_; }

    // The one file whose path below the folder names the model; empty when
    // none does. Throws UpgradeFolderError when two do (possible only for a
    // model code no list knows).
    std::string FileFor(std::uint32_t model) const;

    // The model codes whose files are checked when the folder is read.
    static const std::vector<std::uint32_t>& KnownModels();

private:
    std::vector<std::string> Fitting(std::uint32_t model) const;

    std::string dir_;
    std::vector<std::string> files_;
    std::vector<std::string> below_;  // each file's path below the folder
};
