#pragma once
// A file replaced whole: the bytes go to a new file beside it, which is synced
// and then renamed over it, so a reader sees the old file or the new one and
// never a part of either. A write that fails leaves the old file as it was
// and no temporary file behind.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/Exception.h"

// A file that could not be written: "cannot write PATH: REASON".
class EAtomicFileError : public Exception {
public:
    EAtomicFileError(const std::string& path, const std::string& reason)
        : Exception("cannot write " + path + ": " + reason), reason_(reason) {}
    // Why, without the file's name, e.g. "cannot make a temporary file in
    // /srv/out: Permission denied".
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

struct AtomicFileOptions {
    // Replace the file a symbolic link points to and keep the link; without
    // it, the link itself gives way to the new file.
    bool followSymlink = false;
    // A replaced file keeps its permission bits; otherwise (and always for a
    // new file) they are 0666 less the umask.
    bool keepMode = false;
    // Sync the folder after the rename, so that the new name itself survives
    // a crash.
    bool syncFolder = false;
};

class AtomicFile {
public:
    // Makes the temporary file in the target's folder. Throws EAtomicFileError
    // when `path` names something other than a regular file (a folder, a
    // FIFO, a device) or when no file can be made in its folder.
    explicit AtomicFile(const std::string& path, AtomicFileOptions options = {});
    // Removes the temporary file unless it was committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends to the temporary file. Throws EAtomicFileError.
    void Write(std::string_view bytes);
    // Syncs the bytes and gives the file its name. Throws EAtomicFileError,
    // and then the temporary file is gone and the old file untouched.
    void Commit();

    // The file that is replaced (the link's target when links are followed).
    const std::string& Target() const { return target_; }

    // The whole of `bytes` as the file at `path`. Throws EAtomicFileError.
    static void Replace(const std::string& path, std::string_view bytes,
                        AtomicFileOptions options = {});

private:
    void Discard() noexcept;

    AtomicFileOptions options_;
    std::string path_;
    std::string target_;
    std::string folder_;
    std::string temporary_;
    int fd_ = -1;
    bool replacing_ = false;
    mode_t oldMode_ = 0;
};
