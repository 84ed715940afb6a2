#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

// Byte streams with a size, a position and a capacity. Position is not bounded
// by size; Read stops at size, Write grows the block as needed.
class GStream {
public:
    GStream() = default;
    GStream(const GStream&) = delete;
    GStream& operator=(const GStream&) = delete;
    virtual ~GStream() = default;

    virtual void SetMemory(std::uint8_t* buffer, std::uint32_t capacity) = 0;
    virtual std::uint8_t* Memory() const = 0;
    virtual void SetPosition(std::uint32_t position) = 0;
    virtual std::uint32_t Position() const = 0;
    virtual void SetSize(std::uint32_t size) = 0;
    virtual std::uint32_t Size() const = 0;
    virtual std::uint32_t Read(void* dst, std::uint32_t count) = 0;
    virtual std::uint32_t Write(const void* src, std::uint32_t count) = 0;
    virtual std::uint32_t Write(const char* text) = 0;
    virtual std::uint32_t CopyFrom(GStream& source, std::uint32_t count) = 0;
    virtual std::uint32_t Capacity() const = 0;
    virtual void Clear() = 0;
};

// Common memory-stream logic; how the block grows is left to Reserve.
class GBaseMemoryStream : public GStream {
public:
    // The stream takes the block as its own; nothing is copied or released.
    void SetMemory(std::uint8_t* buffer, std::uint32_t capacity) override;
    std::uint8_t* Memory() const override { return buffer_; }
    void SetPosition(std::uint32_t position) override { position_ = position; }
    std::uint32_t Position() const override { return position_; }
    void SetSize(std::uint32_t size) override;
    std::uint32_t Size() const override { return size_; }
    std::uint32_t Read(void* dst, std::uint32_t count) override;
    std::uint32_t Write(const void* src, std::uint32_t count) override;
    std::uint32_t Write(const char* text) override;
    std::uint32_t CopyFrom(GStream& source, std::uint32_t count) override;
    std::uint32_t Capacity() const override { return capacity_; }
    void Clear() override;

    // Makes the capacity at least n, keeping the first Size() bytes.
    virtual void Reserve(std::uint32_t n) = 0;
    // Reserve(n), then size := n; position stays.
    virtual void Resize(std::uint32_t n);
    virtual std::uint8_t* MemoryAt(std::uint32_t offset) const { return buffer_ + offset; }

    // Reads the whole file in at the current position. Throws EStreamSome
    // "load error" when it cannot be opened, "on end of read file" when
    // reading fails before its end.
    void LoadFromFile(const std::filesystem::path& fileName);
    // The same from a file already open, up to its end.
    void LoadFromOpenFile(std::FILE* file);

protected:
    GBaseMemoryStream() = default;
    // End offset of an access of count bytes at the position; a stream
    // cannot reach beyond 4 GiB, so a larger end is an allocation failure.
    std::uint32_t EndOf(std::uint32_t count) const;

    std::uint8_t* buffer_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t position_ = 0;
    std::uint32_t capacity_ = 0;
};

// Owns its block (array new/delete) and grows it in steps of 8192 bytes; a
// block of a megabyte or more grows by half its size at least.
class GMemoryStream : public GBaseMemoryStream {
public:
    GMemoryStream() = default;
    explicit GMemoryStream(std::uint32_t size);
    ~GMemoryStream() override;

    void Reserve(std::uint32_t n) override;

private:
    std::uint32_t growStep_ = 8192;
};

// Gets and returns its block through two process-wide functions.
class GExternalAllocateStream : public GBaseMemoryStream {
public:
    // Stores a new block into *buffer; may raise *capacity to what it gave.
    using AllocateFunction = void (*)(std::uint8_t** buffer, std::uint32_t* capacity);
    // Releases a block; receives null too.
    using FreeFunction = void (*)(std::uint8_t* block);

    GExternalAllocateStream() = default;
    ~GExternalAllocateStream() override;

    void Reserve(std::uint32_t n) override;

    static void SetAllocateFunction(AllocateFunction fn);
    static void SetFreeFunction(FreeFunction fn);
};
