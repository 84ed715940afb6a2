/*
 * Installs the stream allocator pair: a request for 100 bytes yields 200, reported back through
 * the capacity pointer.
 */
#include "tests/support/StreamMemory.h"

#include <cstdint>

#include "foundation/GMemoryStream.h"

void InstallStreamMemory() {
    GExternalAllocateStream::SetAllocateFunction(
        [](std::uint8_t** buffer, std::uint32_t* capacity) {
            *capacity *= 2;
            *buffer = new std::uint8_t[*capacity];
        });
    GExternalAllocateStream::SetFreeFunction([](std::uint8_t* block) { delete[] block; });
}
