// kestrel-bench-write-count: a fixed number of register writes (binary form),
// or with --read of register reads (text form), made to be run under
// callgrind or strace. Only kestrel_bench_measured_writes (or _reads) is to be
// counted (--toggle-collect), so start-up and the warm-up stay out of the
// figure. Also prints the processor time (user and system) per measured command.
//   kestrel-bench-write-count --port PORT [--count N] [--host A.B.C.D] [--read]
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench/BenchClient.h"

extern "C" __attribute__((noinline)) void kestrel_bench_measured_writes(BenchClient* client,
                                                                        unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        client->SetRegister(kBenchRegister, i & 0xFFFF);
    }
}

extern "C" __attribute__((noinline)) unsigned kestrel_bench_measured_reads(BenchClient* client,
                                                                           unsigned count) {
    unsigned sum = 0;
    for (unsigned i = 0; i < count; ++i) {
        sum += client->GetRegister(kBenchRegister);
    }
    return sum;
}

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    unsigned count = 1000;
    std::string host = "127.0.0.1";
    bool read = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--read") == 0) {
            read = true;
        } else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else {
            port = 0;
            break;
        }
    }
    if (port == 0 || count == 0 || count > 1000000) {
        std::fprintf(stderr, "usage: kestrel-bench-write-count --port PORT [--count N] [--read]\n");
        return 2;
    }
    double cpu = 0;
    try {
        BenchClient client(host, port, !read);
        // Warm-up: every pooled client has made a transfer, the pools hold their chunks.
        for (unsigned i = 0; i < 16; ++i) {
            if (read) {
                client.GetRegister(kBenchRegister);
            } else {
                client.SetRegister(kBenchRegister, i);
            }
        }
        const double before = CpuSeconds();
        if (read) {
            kestrel_bench_measured_reads(&client, count);
        } else {
            kestrel_bench_measured_writes(&client, count);
        }
        cpu = CpuSeconds() - before;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "register %s failed: %s\n", read ? "read" : "write", e.what());
        return 1;
    }
    if (read) {
        std::printf("reads %u\ncpu_us_per_read %.3f\n", count, cpu * 1e6 / count);
    } else {
        std::printf("writes %u\ncpu_us_per_write %.3f\n", count, cpu * 1e6 / count);
    }
    return 0;
}
