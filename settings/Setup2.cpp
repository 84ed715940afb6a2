#include "settings/Setup2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "foundation/Exception.h"

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file at path by bytes so that readers see either the old or
// the new file, never a part of one: the bytes go to a fresh file beside it,
// which is synced and renamed over it. A symbolic link is followed, so the
// link stays and its target is replaced. The old file's permissions carry
// over; a new file gets the usual ones (0666 less the umask).
bool ReplaceFile(const std::string& path, const std::string& bytes) {
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        return false;
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        return false;
    }

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        temp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1)) + "-" + std::to_string(stamp & 0xFFFFFF);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    if (exists) {
        ::fchmod(fd, st.st_mode & 07777);  // best effort: the content matters more
    }
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; failing here changes nothing for readers.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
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
