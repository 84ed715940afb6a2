#pragma once

#include <cstdint>

#include "foundation/GMemoryStream.h"

// The register commands' streams get their memory from functions the program
// installs at start-up; tests install the same kind: twice the capacity asked.
inline void InstallStreamFunctions() {
    GExternalAllocateStream::SetAllocateFunction(
        [](std::uint8_t** buffer, std::uint32_t* capacity) {
            *capacity *= 2;
            *buffer = new std::uint8_t[*capacity];
        });
    GExternalAllocateStream::SetFreeFunction([](std::uint8_t* block) { delete[] block; });
}
