#pragma once
// The readers of user files take a path: each input is written to one
// scratch file per process, removed when the process ends.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzFile {
public:
    FuzzFile() {
        // Memory-backed when there is one: the file is rewritten for every input.
        const char* dir = std::getenv("TMPDIR");
        if (dir == nullptr || *dir == '\0') {
            dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        }
        path_ = std::string(dir) + "/kestrel-fuzz-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
    }
    ~FuzzFile() { unlink(path_.c_str()); }

    const std::string& Write(const std::uint8_t* data, std::size_t size) {
        FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size)) {
            std::perror("scratch file");
            std::abort();
        }
        std::fclose(file);
        return path_;
    }

private:
    std::string path_;
};
