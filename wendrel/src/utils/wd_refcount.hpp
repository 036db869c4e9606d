// A reference counter with a release action: objects held by several owners
// or threads are released by whoever drops the last reference.
#pragma once

#include <atomic>
#include <stdint.h>

#include "utils/wd_assert.hpp"

struct wd_refcount {
    void (*release)(wd_refcount *refs);  // runs when the counter reaches 0
    std::atomic<uint32_t> counter;
};

inline void wd_refcount_init(wd_refcount *refs, void (*release)(wd_refcount *)) {
    refs->release = release;
    refs->counter.store(1);
}

inline void wd_refcount_ref(wd_refcount *refs) {
    uint32_t old = refs->counter.fetch_add(1);
    wd_assert(old > 0);
}

// Drops one reference; true when it was the last one (the object is gone).
inline bool wd_refcount_unref(wd_refcount *refs) {
    uint32_t old = refs->counter.fetch_sub(1);
    wd_assert(old > 0);
    if (old != 1)
        return false;
    refs->release(refs);
    return true;
}
