/*
 * Implements byte streams over one memory block. Reading, writing and loading share a buffer,
 * size, position and capacity, and call the virtual Reserve when the block is too small. One
 * Reserve takes its block from array new and grows in steps; the other asks a process-wide
 * function for it. Both move to a new block and copy the first size_ bytes, so a pointer from
 * Memory() is stale after a call that grows the stream.
 */
#include "foundation/GMemoryStream.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "foundation/GException.h"

namespace {

constexpr std::uint64_t kMaxStreamBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kGeometricFrom = 1u << 20;

// Shared by all GExternalAllocateStream objects. Each pointer is atomic by itself, but replacing
// the pair is two separate steps.
std::atomic<GExternalAllocateStream::AllocateFunction> g_allocate{nullptr};
std::atomic<GExternalAllocateStream::FreeFunction> g_free{nullptr};

}  // namespace

// ---- GBaseMemoryStream ----

void GBaseMemoryStream::SetMemory(std::uint8_t* buffer, std::uint32_t capacity) {
    buffer_ = buffer;
    capacity_ = capacity;
    // Size is cut first because position is then held to the new size: size 100 and position 80
    // with capacity 50 both become 50. An empty stream keeps size 0 whatever the block holds,
    // until SetSize is called.
    size_ = std::min(size_, capacity_);
    position_ = std::min(position_, size_);
}

void GBaseMemoryStream::SetSize(std::uint32_t size) {
    Resize(size);
    // Resize leaves the position alone, so it is pulled back here when the stream shrinks below
    // it.
    if (size < position_) {
        position_ = size;
    }
}

std::uint32_t GBaseMemoryStream::Read(void* dst, std::uint32_t count) {
    // Position may lie past size, where the unsigned size_ - position_ below would wrap to a huge
    // count.
    if (position_ >= size_) {
        return 0;
    }
    const std::uint32_t n = std::min(count, size_ - position_);
    if (n != 0) {
        std::memmove(dst, buffer_ + position_, n);  // dst may lie in this very block
    }
    position_ += n;
    return n;
}

std::uint32_t GBaseMemoryStream::EndOf(std::uint32_t count) const {
    // Added in 64 bits because a 32-bit sum could wrap: position 4294967290 plus 10 gives
    // 4294967300, which is refused, instead of 4.
    const std::uint64_t end = std::uint64_t{position_} + count;
    if (end > kMaxStreamBytes) {
        throw std::bad_alloc();
    }
    return static_cast<std::uint32_t>(end);
}

std::uint32_t GBaseMemoryStream::Write(const void* src, std::uint32_t count) {
    const std::uint32_t end = EndOf(count);
    if (end > capacity_) {
        Reserve(end);
    }
    if (count != 0) {
        std::memmove(buffer_ + position_, src, count);
    }
    position_ = end;
    size_ = std::max(size_, end);
    return count;
}

std::uint32_t GBaseMemoryStream::Write(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > kMaxStreamBytes) {
        throw std::bad_alloc();
    }
    return Write(text, static_cast<std::uint32_t>(length));
}

std::uint32_t GBaseMemoryStream::CopyFrom(GStream& source, std::uint32_t count) {
    // A count of 0 means the whole source from its start; any other count reads from the source's
    // current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    const std::uint32_t end = EndOf(count);
    if (end > capacity_) {
        Reserve(end);
    }
    source.Read(buffer_ + position_, count);
    position_ = end;
    size_ = std::max(size_, end);
    return count;
}

void GBaseMemoryStream::Clear() {
    size_ = 0;
    position_ = 0;
}

void GBaseMemoryStream::Resize(std::uint32_t n) {
    // Capacity never shrinks here, and bytes gained by growing are not cleared.
    Reserve(n);
    size_ = n;
}

void GBaseMemoryStream::LoadFromFile(const std::filesystem::path& fileName) {
    // The unique_ptr closes the file also when loading throws.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(fileName.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) {
        throw EStreamSome("load error");
    }
    LoadFromOpenFile(file.get());
}

void GBaseMemoryStream::LoadFromOpenFile(std::FILE* file) {
    // A large file is given its room at once rather than grown into.
    struct stat st {};
    if (::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The extra byte serves the final Reserve(EndOf(1)) below, which would otherwise
        // reallocate a block that the file had filled exactly.
        if (size >= kGeometricFrom && position_ + size < kMaxStreamBytes) {
            Reserve(static_cast<std::uint32_t>(position_ + size + 1));
        }
    }
    // Bytes land at the position over what is there; the block grows whenever
    // the position reaches the capacity and once more after the last byte.
    std::uint8_t chunk[65536];
    // Stays false for an empty file, which then leaves the stream and its block as they were.
    bool any = false;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        for (std::size_t i = 0; i < got;) {
            if (position_ >= capacity_) {
                Reserve(EndOf(1));
            }
            // Takes what fits in the room left; how much that is after a Reserve depends on how
            // far it goes beyond the one byte asked for.
            const std::size_t n = std::min<std::size_t>(got - i, capacity_ - position_);
            std::memcpy(buffer_ + position_, chunk + i, n);
            position_ += static_cast<std::uint32_t>(n);
            size_ = std::max(size_, position_);
            i += n;
        }
        any = any || got != 0;
        if (got < sizeof chunk) {
            break;
        }
    }
    if (any) {
        Reserve(EndOf(1));
    }
    // A short read ends the loop at the end of the file and on failure alike; this tells them
    // apart. Bytes read before a failure are in the stream already.
    if (std::ferror(file)) {
        throw EStreamSome("on end of read file");
    }
}

// ---- GMemoryStream ----

GMemoryStream::GMemoryStream(std::uint32_t size) {
    // Sets the size and not just the capacity, so a first write at position 0 overwrites these
    // bytes instead of appending to them.
    Resize(size);
}

GMemoryStream::~GMemoryStream() {
    // A block handed in through SetMemory must come from array new as well, since it is released
    // here.
    delete[] buffer_;
    buffer_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void GMemoryStream::Reserve(std::uint32_t n) {
    if (n <= capacity_) {
        return;
    }
    // A block of a megabyte or more grows by half its size at least, so a
    // large stream filled in small writes (an image loaded from its file)
    // copies each byte a bounded number of times.
    const auto roundUp = [this](std::uint64_t bytes) {
        // Next multiple of the step: 8192 stays and 8193 becomes 16384.
        return (bytes + growStep_ - 1) / growStep_ * growStep_;
    };
    // With capacity 1048576 and n 1048577, half as much again wins and gives 1572864.
    const std::uint64_t wanted =
        capacity_ < kGeometricFrom
            ? n
            : std::max<std::uint64_t>(n, std::uint64_t{capacity_} + capacity_ / 2);
    std::uint64_t rounded = roundUp(wanted);
    // Near the 32-bit limit, growth by half is dropped in favour of just what was asked, before
    // giving up.
    if (rounded > kMaxStreamBytes) {
        rounded = roundUp(n);
    }
    if (rounded > kMaxStreamBytes) {
        throw std::bad_alloc();
    }
    // Allocated before any member changes, so a failing new leaves the stream as it was.
    auto* block = new std::uint8_t[rounded];
    if (size_ != 0) {
        std::memcpy(block, buffer_, size_);
    }
    delete[] buffer_;
    buffer_ = block;
    capacity_ = static_cast<std::uint32_t>(rounded);
}

// ---- GExternalAllocateStream ----

GExternalAllocateStream::~GExternalAllocateStream() {
    // The function set at this moment gets the block, so it must be able to release blocks from
    // any allocate function used earlier.
    if (FreeFunction release = g_free.load()) {
        release(buffer_);
    }
}

void GExternalAllocateStream::Reserve(std::uint32_t n) {
    if (n <= capacity_) {
        return;
    }
    const AllocateFunction allocate = g_allocate.load();
    if (allocate == nullptr) {
        throw std::bad_alloc();
    }
    std::uint8_t* block = nullptr;
    std::uint32_t granted = n;
    // granted goes in as the capacity needed and comes back as the capacity given; a larger value
    // is kept below.
    allocate(&block, &granted);
    const FreeFunction release = g_free.load();
    // The stream keeps its current block when this throws, which is why a returned block equal to
    // buffer_ is not released.
    if (block == nullptr || granted < n) {
        // A block too small is not used; hand it back rather than leak it.
        if (block != nullptr && block != buffer_ && release != nullptr) {
            release(block);
        }
        throw EStreamNoMemory("memory not allocated");
    }
    if (size_ != 0) {
        std::memcpy(block, buffer_, size_);
    }
    std::uint8_t* old = buffer_;
    buffer_ = block;
    capacity_ = granted;
    if (release != nullptr) {
        release(old);
    }
}

// Takes effect for existing streams too, at their next growth.
void GExternalAllocateStream::SetAllocateFunction(AllocateFunction fn) {
    g_allocate.store(fn);
}

void GExternalAllocateStream::SetFreeFunction(FreeFunction fn) {
    g_free.store(fn);
}
