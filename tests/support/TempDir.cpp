/*
 * Creates a uniquely named directory for a test and deletes it with its contents on destruction.
 * The constructor picks a base folder by who must reach it, and the other methods work from the
 * resulting path. Two free functions write and read whole files as raw bytes.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// True when a user other than the owner can pass through every folder of dir.
bool OpenToOthers(const fs::path& dir) {
    std::error_code error;
    // Climbs from dir to the root: /tmp/a checks /tmp/a, /tmp, then /. One folder without the
    // execute bit for others, or a failed lookup, makes the answer false.
    for (fs::path at = fs::absolute(dir, error); !error; at = at.parent_path()) {
        const auto perms = fs::status(at, error).permissions();
        if (error || (perms & fs::perms::others_exec) == fs::perms::none) {
            return false;
        }
        if (at == at.root_path()) {
            return true;
        }
    }
    return false;
}

fs::path BaseFor(TempDir::Reach reach) {
    // temp_directory_path() follows TMPDIR, as pam_tmpdir sets it.
    const fs::path own = fs::temp_directory_path();
    if (reach == TempDir::Reach::Owner) {
        return own;
    }
    for (const fs::path& base : {own, fs::path("/tmp"), fs::path("/var/tmp")}) {
        if (OpenToOthers(base)) {
            return base;
        }
    }
    throw std::runtime_error("no temporary folder that other users can reach");
}

}  // namespace

TempDir::TempDir(const std::string& prefix, Reach reach) {
    std::string pattern = (BaseFor(reach) / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory " + pattern);
    }
    path_ = pattern;
    if (reach == Reach::OtherUsers) {
        // mkdtemp creates the directory with mode 0700, so others need these bits added
        // explicitly.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    const auto restore = [&](const fs::path& dir) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    };
    restore(path_);
    // The iterator yields a directory before opening it, so restoring rights here lets the next
    // increment descend into it.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so without the symlink test a link could change the
        // permissions of a directory outside this tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            restore(it->path());
        }
    }
    fs::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& relative) const {
    const fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    return file.string();
}

std::vector<std::string> TempDir::Entries() const {
    std::vector<std::string> names;
    // The order of entries is unspecified; sort them before comparing with a fixed list.
    for (const auto& entry : fs::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    text << in.rdbuf();
    return text.str();
}
