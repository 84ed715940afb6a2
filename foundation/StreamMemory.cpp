/*
 * Gives GExternalAllocateStream a matching pair of block functions: one uses new[], the other
 * delete[], so they must be changed together.
 */
#include "foundation/StreamMemory.h"

#include <cstdint>

#include "foundation/GMemoryStream.h"

namespace {

void AllocateDoubled(std::uint8_t** buffer, std::uint32_t* capacity) {
    *capacity *= 2;
    *buffer = new std::uint8_t[*capacity];
}

void FreeBlock(std::uint8_t* block) {
    delete[] block;
}

}  // namespace

void InstallStreamMemory() {
    GExternalAllocateStream::SetAllocateFunction(AllocateDoubled);
    GExternalAllocateStream::SetFreeFunction(FreeBlock);
}
