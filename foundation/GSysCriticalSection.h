/*
 * Provides a lock interface and an implementation over std::recursive_mutex. Standard lock holders
 * call the lower-case names, which forward to the virtual functions, so code can hold a lock
 * knowing just the base class.
 */
#pragma once

#include <mutex>

// Lock interface. lock()/unlock()/try_lock() let std::scoped_lock and
// std::unique_lock hold any implementation.
class GCriticalSection {
public:
    virtual ~GCriticalSection() = default;
    virtual void Enter() = 0;
    virtual bool TryEnter() = 0;
    virtual void Leave() = 0;

    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }
};

// Re-entrant for the owning thread.
class GSysCriticalSection final : public GCriticalSection {
public:
    GSysCriticalSection() = default;
    GSysCriticalSection(const GSysCriticalSection&) = delete;
    GSysCriticalSection& operator=(const GSysCriticalSection&) = delete;
    ~GSysCriticalSection() override = default;

    // Each Enter or successful TryEnter needs its own Leave on the same thread.
    void Enter() override { mutex_.lock(); }
    bool TryEnter() override { return mutex_.try_lock(); }
    void Leave() override { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};
