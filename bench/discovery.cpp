// kestrel-bench-discovery: the camera search as the program runs it, by
// default three searches of 256 receive attempts of 1 ms each.
// Broadcasts: run it only inside a network namespace made for it.
//   kestrel-bench-discovery [--searches N] [--attempts N]
// Prints "seconds S" (all searches together) and "found N" (summed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "discovery/SetCamera.h"

int main(int argc, char** argv) {
    unsigned searches = 3;
    unsigned attempts = 256;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--searches") == 0 && i + 1 < argc) {
            searches = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--attempts") == 0 && i + 1 < argc) {
            attempts = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: kestrel-bench-discovery [--searches N] [--attempts N]\n");
            return 2;
        }
    }
    if (searches == 0 || searches > 100 || attempts > 100000) {
        std::fprintf(stderr, "--searches 1 to 100, --attempts at most 100000\n");
        return 2;
    }
    try {
        SetCamera search;
        unsigned found = 0;
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < searches; ++i) {
            found += search.Search(attempts, 1);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("seconds %.6f\nfound %u\n", took.count(), found);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
