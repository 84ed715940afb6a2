// kestrel-bench-registers: register writes (binary "reg_set") and register
// reads (text "getreg?") per second through the camera client, against a
// camera in another process. Usage:
//   kestrel-bench-registers --port PORT [--host A.B.C.D] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/BenchClient.h"

namespace {

// Set by main before the benchmarks run; 0 means no port was given.
std::uint16_t gPort = 0;
std::string gHost = "127.0.0.1";

// The library may call this several times to settle the iteration count, each time with a new
// client, whose set-up stays outside the timed loop.
void RegisterWrites(benchmark::State& state) {
    BenchClient client(gHost, gPort, true);
    std::uint32_t value = 0;
    try {
        for (auto _ : state) {
            // The mask keeps the value to 16 bits: after 65535 comes 0 again.
            client.SetRegister(kBenchRegister, value++ & 0xFFFF);
        }
    } catch (const std::exception& e) {
        // One failed write ends the benchmark as an error, with no rate set.
        state.SkipWithError(e.what());
        return;
    }
    state.SetItemsProcessed(state.iterations());
}

void RegisterReads(benchmark::State& state) {
    BenchClient client(gHost, gPort, false);
    std::uint32_t sum = 0;
    try {
        for (auto _ : state) {
            sum += client.GetRegister(kBenchRegister);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Keeps the sum, and so the values read, from being optimised away.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// Rates go by wall time: a thread waiting for the camera's answer uses little processor time,
// which would make the rate look too high.
BENCHMARK(RegisterWrites)->Name("register_writes")->UseRealTime();
BENCHMARK(RegisterReads)->Name("register_reads")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Our own flags first; the rest goes to the benchmark library.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            gPort = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            gHost = argv[++i];
        } else {
            // A --port or --host without a value lands here too, and is refused below as
            // unrecognised.
            rest.push_back(argv[i]);
        }
    }
    if (gPort == 0) {
        std::fprintf(stderr, "usage: kestrel-bench-registers --port PORT [--host A.B.C.D] ...\n");
        return 2;
    }
    int count = static_cast<int>(rest.size());
    // Removes the flags the library knows and lowers count, so what remains is unknown to both.
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
