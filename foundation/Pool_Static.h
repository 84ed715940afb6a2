#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "foundation/GException.h"
#include "foundation/GSysCriticalSection.h"

// A pool of fixed-size slots for single-element requests; every other request
// goes to the heap. Chunks are 8192-byte blocks whose slots fill bytes 0..8187,
// handed out from the highest slot down; a pool only grows.
//
// On a 64-bit system neither the chunk link nor a free-slot link fits the
// 4 bytes the slot layout leaves for them, so both live beside the slots: each
// chunk block carries its link after the 8192 slot bytes, and the free list is
// a stack of slot pointers whose room is reserved whenever a chunk is added, so
// giving a slot back never allocates.
template <class T>
class Pool_Static {
public:
    static constexpr std::size_t kChunkSize = 8192;
    static constexpr std::size_t kSlotArea = 8188;
    static constexpr std::size_t kElementSize = sizeof(T) < 4 ? 4 : sizeof(T);

    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned elements are not pooled");

    Pool_Static() {
        if (kElementSize > kSlotArea) {
            throw GException("Pool_Static: size of element is too big");
        }
    }
    Pool_Static(const Pool_Static&) = delete;
    Pool_Static& operator=(const Pool_Static&) = delete;

    ~Pool_Static() {
        while (chunks_ != nullptr) {
            Chunk* next = chunks_->next;
            delete chunks_;
            chunks_ = next;
        }
    }

    // The process-wide pool of T. Built on first use (thread-safe, so also
    // from static initialisers) and never destroyed: static containers that
    // outlive the pool's would-be destruction can still give their slots back.
    static Pool_Static& Instance() {
        static Pool_Static* const instance = new Pool_Static();
        return *instance;
    }

    T* Allocate(std::size_t n) {
        if (n == 1) {
            std::scoped_lock guard(lock_);
            if (free_.empty()) {
                Grow();
            }
            void* slot = free_.back();
            free_.pop_back();
            return static_cast<T*>(slot);
        }
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(::operator new[](n * sizeof(T)));
    }

    // Only a slot goes back under the lock: the heap needs none, and every
    // long string of every thread ends here.
    void Deallocate(T* p, std::size_t n) noexcept {
        if (n != 1) {
            ::operator delete[](p);
            return;
        }
        std::scoped_lock guard(lock_);
        free_.push_back(p);  // never reallocates: room was reserved by Grow
    }

    // Introspection for tests and diagnostics.
    std::size_t ChunkCount() const {
        std::scoped_lock guard(lock_);
        std::size_t count = 0;
        for (const Chunk* c = chunks_; c != nullptr; c = c->next) {
            ++count;
        }
        return count;
    }
    std::size_t FreeCount() const {
        std::scoped_lock guard(lock_);
        return free_.size();
    }
    // First byte of the most recently added chunk, null when none.
    const unsigned char* NewestChunk() const {
        std::scoped_lock guard(lock_);
        return chunks_ != nullptr ? chunks_->bytes : nullptr;
    }
    static constexpr std::size_t SlotsPerChunk() { return kSlotArea / kElementSize; }

private:
    struct Chunk {
        alignas(std::max_align_t) unsigned char bytes[kChunkSize];
        Chunk* next;
    };

    // Called with the lock held and the free list empty.
    void Grow() {
        const std::size_t needed = slotCount_ + SlotsPerChunk();
        if (free_.capacity() < needed) {
            free_.reserve(std::max(needed, 2 * free_.capacity()));
        }
        Chunk* chunk = new Chunk;  // nothing changed yet if this throws
        chunk->next = chunks_;
        chunks_ = chunk;
        slotCount_ = needed;
        for (std::size_t i = 0; i < SlotsPerChunk(); ++i) {
            free_.push_back(chunk->bytes + i * kElementSize);
        }
    }

    mutable GSysCriticalSection lock_;
    Chunk* chunks_ = nullptr;
    std::vector<void*> free_;  // top of the stack is the first free slot
    std::size_t slotCount_ = 0;
};

// Stateless: every instance forwards to the one pool of its element type.
template <class T>
class gallocator_static {
public:
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    template <class U>
    struct rebind {
        using other = gallocator_static<U>;
    };

    gallocator_static() noexcept = default;
    template <class U>
    gallocator_static(const gallocator_static<U>&) noexcept {}

    T* allocate(std::size_t n) { return Pool_Static<T>::Instance().Allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { Pool_Static<T>::Instance().Deallocate(p, n); }

    template <class U>
    bool operator==(const gallocator_static<U>&) const noexcept {
        return true;
    }
};
