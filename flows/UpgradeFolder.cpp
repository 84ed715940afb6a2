/*
 * Lists the upgrade files of one kind below a folder and finds the one that fits a camera model.
 * The constructor walks the tree, sorts what it found and tries each known model, so an ambiguous
 * folder fails at once. files_ and below_ run in parallel: Fitting matches on the path below the
 * folder and returns the full path at the same index.
 */
#include "flows/UpgradeFolder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/ModelTable.h"
#include "settings/Producer.h"

namespace {

namespace fs = std::filesystem;

// A folder of upgrade files holds a few dozen; a tree far larger is not one.
constexpr std::size_t kMaxEntries = 100000;

}  // namespace

bool TextNamesModel(const std::string& text, std::uint32_t model) {
    if (text.find(std::to_string(model)) != std::string::npos) {
        return true;
    }
    const std::string name = ModelTextForCode(static_cast<int>(model));
    // The empty test matters: find reports an empty name in every text, so a model without a name
    // would fit every file.
    return !name.empty() && text.find(name) != std::string::npos;
}

const std::vector<std::uint32_t>& UpgradeFolder::KnownModels() {
    static const std::vector<std::uint32_t> models = [] {
        std::vector<std::uint32_t> codes;
        for (const ModelRow& row : kModelTable) {
            codes.push_back(row.code);
        }
        std::sort(codes.begin(), codes.end());
        return codes;
    }();
    return models;
}

UpgradeFolder::UpgradeFolder(const std::string& dir, UpgradeFileKind kind) : dir_(dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw UpgradeFolderError("cannot read the folder " + dir + ": " +
                                 (ec ? ec.message() : "not a folder"));
    }
    const fs::path root = fs::path(dir).lexically_normal();
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t entries = 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Folders and unrelated files count towards the limit too, which bounds the whole walk.
        if (++entries > kMaxEntries) {
            throw UpgradeFolderError("the folder " + dir + " holds more than " +
                                     std::to_string(kMaxEntries) + " entries");
        }
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        const fs::path path = it->path();
        if (!IsUpgradeFileName(path.string(), kind)) {
            continue;
        }
        // Only the part below the root is matched later. Otherwise a parent folder named KS7010
        // would make every file fit that model.
        found.emplace_back(path.string(), path.lexically_relative(root).generic_string());
    }
    // An error ends the loop just as the last entry does; without this test a partial list would
    // pass for the whole folder.
    if (ec) {
        throw UpgradeFolderError("cannot read the folder " + dir + ": " + ec.message());
    }
    std::sort(found.begin(), found.end());
    for (auto& [path, below] : found) {
        files_.push_back(path);
        below_.push_back(below);
    }
    if (files_.empty()) {
        throw UpgradeFolderError("the folder " + dir + " holds no file whose name begins with \"" +
                                 UpgradeFilePrefix(kind) + "\"");
    }
    // Called only for its throw on two fitting files; a model with no file is accepted here.
    for (const std::uint32_t model : KnownModels()) {
        FileFor(model);
    }
}

std::vector<std::string> UpgradeFolder::Fitting(std::uint32_t model) const {
    std::vector<std::string> fitting;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (TextNamesModel(below_[i], model)) {
            fitting.push_back(files_[i]);
        }
    }
    return fitting;
}

std::string UpgradeFolder::FileFor(std::uint32_t model) const {
    const std::vector<std::string> fitting = Fitting(model);
    if (fitting.size() > 1) {
        throw UpgradeFolderError("two files fit model " + std::to_string(model) + ": " +
                                 fitting[0] + " and " + fitting[1]);
    }
    return fitting.empty() ? std::string() : fitting[0];
}
