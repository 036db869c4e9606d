// A non-owning view of bytes.
#pragma once

#include <stddef.h>
#include <string.h>

#include "utils/wd_assert.hpp"

struct wd_memref {
    const void *ptr;
    size_t size;
};

inline wd_memref wd_memref_make(const void *ptr, size_t size) {
    wd_assert(size == 0 || ptr != NULL);
    return wd_memref{ptr, size};
}

// Head and tail taken at the same offset split a view without gap or overlap.
inline wd_memref wd_memref_head(wd_memref m, size_t size) {
    wd_assert(size <= m.size);
    return wd_memref{m.ptr, size};
}

// An offset equal to the size gives an empty view at the end.
inline wd_memref wd_memref_tail(wd_memref m, size_t off) {
    wd_assert(off <= m.size);
    return wd_memref{static_cast<const char *>(m.ptr) + off, m.size - off};
}

// dest is writable memory viewed through a memref.
inline void wd_memref_copy(wd_memref dest, wd_memref src) {
    wd_assert(dest.size >= src.size);
    // An empty view may hold a null pointer, which memcpy must not receive.
    if (src.size)
        memcpy(const_cast<void *>(dest.ptr), src.ptr, src.size);
}
