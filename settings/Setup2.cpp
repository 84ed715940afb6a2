#include "settings/Setup2.h"

#include <sys/stat.h>

#include <mutex>

#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Readers see the old file or the new one, never a part of one. A symbolic
// link stays and its target is replaced; the old file's permissions carry
// over, a new file gets the usual ones (0666 less the umask).
bool ReplaceFile(const std::string& path, const std::string& bytes) {
    try {
        AtomicFile::Replace(path, bytes,
                            {.followSymlink = true, .keepMode = true, .syncFolder = true});
        return true;
    } catch (const EAtomicFileError&) {
        return false;
    }
}

}  // namespace

void Setup2::Open(const std::string& path) {
    if (!IsRegularFile(path)) {
        throw ESETException(path + " - not found");
    }
    Load(path);
}

void Setup2::Load(const std::string& path) {
    ini_ = std::make_unique<IniFile>(path);
    for (const std::string& section : ini_->ReadSections()) {
        Keys keys;
        for (const std::string& key : ini_->ReadSection(section)) {
            keys.insert_or_assign(key, Value(ini_->ReadString(section, key, "")));
        }
        sections_.insert_or_assign(section, std::move(keys));
    }
}

const Setup2::Value* Setup2::Find(const std::string& section, const std::string& key) const {
    const auto s = sections_.find(section);
    if (s == sections_.end()) {
        return nullptr;
    }
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

const Setup2::Value* Setup2::ValueOf(const std::string& section, const std::string& key,
                                     const std::string& text, bool replace) {
    std::scoped_lock guard(lock_);
    Keys& keys = sections_[section];
    const auto [it, added] = keys.try_emplace(key, Value(text));
    if (!added && replace) {
        it->second = Value(text);
    }
    return &it->second;
}

std::string Setup2::Text() const {
    std::scoped_lock guard(lock_);
    std::string text;
    for (const auto& [section, keys] : sections_) {
        text += '[';
        text += section;
        text += "]\n";
        for (const auto& [key, value] : keys) {
            if (!value.empty()) {
                text += key;
                text += '=';
                text += value;
                text += '\n';
            }
        }
        text += '\n';
    }
    return text;
}

void Setup2::Save() {
    std::scoped_lock guard(lock_);
    // A file the load refused is the user's, not ours to write over.
    if (!ini_ || !ini_->Problem().empty() || !ReplaceFile(ini_->FileName(), Text())) {
        throw EIniFileException("init not opened");
    }
}
