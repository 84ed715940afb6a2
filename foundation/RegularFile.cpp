/*
 * Opens a path, checks the file's type and size on the open descriptor, and returns either a stdio
 * stream or a fault. ReadRegularFile builds on that and reads in chunks, holding to the limit
 * again as it goes; when it reports a fault, it returns no bytes.
 */
#include "foundation/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OpenedFile OpenRegularFile(const std::string& path, std::uint64_t limit) {
    OpenedFile opened;
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        opened.fault = FileFault::CannotOpen;
        return opened;
    }
    struct stat st {};
    // Asking the descriptor, not the path, means the file checked is the file read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        opened.fault = FileFault::NotRegular;
        return opened;
    }
    opened.size = static_cast<std::uint64_t>(st.st_size);
    if (opened.size > limit) {
        ::close(fd);
        opened.fault = FileFault::TooBig;
        return opened;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // From here the stream owns the descriptor and fclose closes it; where no stream was made, it
    // must still be closed by hand.
    opened.file.reset(::fdopen(fd, "rb"));
    if (!opened.file) {
        ::close(fd);
        opened.fault = FileFault::CannotOpen;
    }
    return opened;
}

FileBytes ReadRegularFile(const std::string& path, std::uint64_t limit) {
    FileBytes result;
    OpenedFile opened = OpenRegularFile(path, limit);
    if (opened.fault != FileFault::None) {
        result.fault = opened.fault;
        return result;
    }
    result.bytes.reserve(static_cast<std::size_t>(opened.size));
    char chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, opened.file.get());
        // The file may have grown since it was measured.
        if (result.bytes.size() + got > limit) {
            result.bytes.clear();
            result.fault = FileFault::TooBig;
            return result;
        }
        result.bytes.append(chunk, got);
        // A short count means the end or an error, which ferror tells apart below. A file of
        // exactly 65536 bytes takes a second read that gets 0.
        if (got < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(opened.file.get())) {
        result.bytes.clear();
        result.fault = FileFault::ReadFailed;
    }
    return result;
}

std::string FileFaultText(FileFault fault, const std::string& path, std::uint64_t limit) {
    switch (fault) {
        case FileFault::None:
            return {};
        case FileFault::CannotOpen:
            return "Can't open file: " + path;
        case FileFault::NotRegular:
            return "Not a regular file: " + path;
        case FileFault::TooBig:
            return "File too big: " + path + " (over " + std::to_string(limit) + " bytes)";
        case FileFault::ReadFailed:
            return "Can't read file: " + path;
    }
    return {};
}
