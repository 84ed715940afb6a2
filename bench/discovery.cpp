// kestrel-bench-discovery: the camera search as the program runs it, three
// searches of 256 receive attempts of 1 ms each, with no camera answering.
// Broadcasts: run it only inside a network namespace made for it.
// Prints "seconds S" (all three searches) and "found N".
#include <chrono>
#include <cstdio>
#include <exception>

#include "discovery/SetCamera.h"

int main() {
    try {
        SetCamera search;
        unsigned found = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            found += search.Search(256, 1);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("seconds %.6f\nfound %u\n", took.count(), found);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
