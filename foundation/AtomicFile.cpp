/*
 * Writes a file under a temporary name in the target's folder and renames it into place. The
 * constructor settles the target and opens the temporary file, Write appends, and Commit syncs,
 * closes and renames, in that order. fd_ and temporary_ record what is still to be cleaned up, and
 * Discard acts on them after a failure or on destruction without a commit.
 */
#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

namespace {

// Tries at names of their own before the folder counts as unusable.
constexpr int kNameAttempts = 100;
// Room for the dot and the suffix within a file name's 255 bytes.
constexpr std::size_t kBaseInTemporaryName = 200;

std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path, AtomicFileOptions options)
    : options_(options), path_(path), target_(path) {
    struct stat st {};
    if (options_.followSymlink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link has no target to replace: the link itself gives way.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    // For "/srv/out/a.txt" the base is "a.txt" and the folder "/srv/out"; for "a.txt" the folder
    // is ".", and for "/a.txt" it is "/". A trailing slash leaves an empty base, which is refused.
    const std::size_t slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
    if (base.empty() || base == "." || base == "..") {
        throw EAtomicFileError(path, "not a file name");
    }
    // A link still found here was not followed or is dangling; the rename replaces the link
    // itself.
    if (::lstat(target_.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            replacing_ = true;
            oldMode_ = st.st_mode & 07777;
        } else if (!S_ISLNK(st.st_mode)) {
            throw EAtomicFileError(path, "not a regular file");
        }
    }

    // Same folder as the target, because rename cannot cross file systems.
    const std::string prefix =
        (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." +
        base.substr(0, kBaseInTemporaryName) + ".";
    std::random_device random;
    // Starts as EEXIST to enter the loop; only a name already taken leads to another try.
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && fd_ < 0 && error == EEXIST; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x.tmp", static_cast<unsigned>(random()));
        temporary_ = prefix + suffix;
        // Always a new file: whatever holds the name already (a link another
        // user planted) is never opened. The kernel applies the umask.
        fd_ =
            ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        error = fd_ < 0 ? errno : 0;
    }
    if (fd_ < 0) {
        temporary_.clear();
        throw EAtomicFileError(
            path, "cannot make a temporary file in " + folder_ + ": " + ErrnoText(error));
    }
    if (options_.keepMode && replacing_) {
        ::fchmod(fd_, oldMode_);  // best effort: the content matters more
    }
}

AtomicFile::~AtomicFile() {
    Discard();
}

void AtomicFile::Discard() noexcept {
    // Both parts reset their field, so a second call, as from the destructor after a failed
    // Commit, does nothing.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void AtomicFile::Write(std::string_view bytes) {
    if (fd_ < 0) {
        throw EAtomicFileError(path_, "the file is closed");
    }
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped. A result
    // of 0 counts as an I/O error, or the loop might never end.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            throw EAtomicFileError(path_, ErrnoText(error));
        }
        done += static_cast<std::size_t>(n);
    }
}

void AtomicFile::Commit() {
    if (fd_ < 0) {
        throw EAtomicFileError(path_, "the file is closed");
    }
    // The caller passes errno by value, because the calls in Discard may overwrite it.
    const auto fail = [this](int error) {
        Discard();
        throw EAtomicFileError(path_, ErrnoText(error));
    };
    // Must precede the rename, or a crash could leave the new name on incomplete content.
    if (::fsync(fd_) != 0) {
        fail(errno);
    }
    const int fd = fd_;
    // Cleared before close, so that Discard cannot close a descriptor number that may already
    // belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail(errno);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail(errno);
    }
    temporary_.clear();
    if (options_.syncFolder) {
        // Failing here changes nothing for readers: the rename is done.
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
}

void AtomicFile::Replace(const std::string& path, std::string_view bytes,
                         AtomicFileOptions options) {
    AtomicFile file(path, options);
    file.Write(bytes);
    file.Commit();
}
