// kestrel-bench-image-load: loading a hardware image as the upgrade does
// (a stream reserved to 12,000,000 bytes, then filled from the file) against
// reading the same file into a block of its size.
//   kestrel-bench-image-load --make FILE --size BYTES
//   kestrel-bench-image-load --file FILE [--reps N]
//       prints "read S", "load S" and "ratio R" (medians of N runs)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/GMemoryStream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes size bytes in chunks of 1 MiB, the last one cut to what is left: 200,000,000 bytes take
// 190 full chunks (199,229,440 bytes) and one of 770,560. The seed is fixed, so the same size
// gives the same file on each run.
int Make(const char* path, std::uint64_t size) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path, "wb"), &std::fclose);
    if (!out) {
        return 1;
    }
    std::vector<std::uint8_t> chunk(1 << 20);
    // Must not start at zero: shifts and XORs of zero stay zero, and the file would be all zero
    // bytes.
    std::uint32_t state = 2463534242u;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& byte : chunk) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<std::uint8_t>(state);
        }
        // The minimum is taken in 64 bits, so a large remainder is not cut before it is compared.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        if (std::fwrite(chunk.data(), 1, n, out.get()) != n) {
            return 1;
        }
        done += n;
    }
    return 0;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The yardstick: one block of the file's size, filled in 64 KiB reads.
double ReadOnce(const char* path, std::uint64_t& checksum) {
    // The clock starts before the size lookup and the allocation, so both count, as the stream's
    // set-up does in LoadOnce.
    const auto start = Clock::now();
    const auto size = std::filesystem::file_size(path);
    // Plain new[] leaves the bytes unset; a vector would add a pass of zeroing to the yardstick.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size]);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path, "rb"), &std::fclose);
    std::uint64_t done = 0;
    while (in && done < size) {
        const std::size_t got = std::fread(block.get() + done, 1,
                                           std::min<std::uint64_t>(65536, size - done), in.get());
        if (got == 0) {
            break;
        }
        done += got;
    }
    checksum += block[size / 2];
    return Seconds(start);
}

// Times the stream's construction, reservation and load together. The time is taken before the
// stream is destroyed, so releasing its memory does not count.
double LoadOnce(const char* path, std::uint64_t& checksum) {
    const auto start = Clock::now();
    GMemoryStream image;
    image.Reserve(12000000);
    image.LoadFromFile(path);
    checksum += image.Memory()[image.Size() / 2];
    return Seconds(start);
}

// Takes a copy because it sorts. An even count gives the upper middle value: of four, the third
// smallest. The list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const char* make = nullptr;
        const char* file = nullptr;
        std::uint64_t size = 200000000;
        int reps = 5;
        for (int i = 1; i + 1 < argc; i += 2) {
            if (!std::strcmp(argv[i], "--make")) {
                make = argv[i + 1];
            } else if (!std::strcmp(argv[i], "--size")) {
                size = std::strtoull(argv[i + 1], nullptr, 10);
            } else if (!std::strcmp(argv[i], "--file")) {
                file = argv[i + 1];
            } else if (!std::strcmp(argv[i], "--reps")) {
                // Text that is no number gives 0 and is raised to 1, so Median has at least one
                // value.
                reps = std::max(1, std::atoi(argv[i + 1]));
            }
        }
        if (make) {
            return Make(make, size);
        }
        if (!file) {
            std::fprintf(
                stderr,
                "usage: kestrel-bench-image-load --make FILE --size N | --file FILE [--reps N]\n");
            return 2;
        }
        std::uint64_t checksum = 0;
        std::vector<double> reads;
        std::vector<double> loads;
        // Alternated, so a busy moment costs both alike.
        for (int r = 0; r < reps; ++r) {
            // The read goes first in each round, so it bears the cost of a file not yet in the
            // page cache; with several rounds the median drops that outlier.
            reads.push_back(ReadOnce(file, checksum));
            loads.push_back(LoadOnce(file, checksum));
        }
        const double read = Median(reads);
        const double load = Median(loads);
        // A ratio above 1 means the stream is slower: load 0.06 against read 0.05 gives 1.200.
        // Printing the checksum keeps the loaded bytes in use.
        std::printf("read %.4f\nload %.4f\nratio %.3f\nchecksum %llu\n", read, load, load / read,
                    static_cast<unsigned long long>(checksum));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-bench-image-load: %s\n", e.what());
        return 1;
    }
}
