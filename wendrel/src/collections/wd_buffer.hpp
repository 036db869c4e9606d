// Growable byte buffer on the pooler allocator.  Capacity is 0, a power of
// two of at least 16, or exactly the size after a trim.  A zero-filled buffer
// is a valid empty one.  Failed growth sets ENOMEM in the coroutine error
// number and leaves the contents as they were.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "collections/wd_memref.hpp"

struct wd_buffer {
    char *ptr;
    size_t size;
    size_t capacity;
};

bool wd_buffer_init(wd_buffer *buffer, size_t capacity);
void wd_buffer_deinit(wd_buffer *buffer);
wd_buffer *wd_buffer_create(size_t capacity);
void wd_buffer_destroy(wd_buffer *buffer);

inline bool wd_buffer_empty(const wd_buffer *b) {
    wd_assert(b != NULL);
    return b->size == 0;
}
inline char *wd_buffer_get_data(const wd_buffer *b) {
    wd_assert(b != NULL);
    return b->ptr;
}
inline size_t wd_buffer_get_size(const wd_buffer *b) {
    wd_assert(b != NULL);
    return b->size;
}
inline size_t wd_buffer_get_capacity(const wd_buffer *b) {
    wd_assert(b != NULL);
    return b->capacity;
}

bool wd_buffer_reserve_slow(wd_buffer *buffer, size_t n);
inline bool wd_buffer_reserve(wd_buffer *buffer, size_t n) {
    wd_assert(buffer != NULL);
    return buffer->capacity >= n || wd_buffer_reserve_slow(buffer, n);
}

bool wd_buffer_resize(wd_buffer *buffer, size_t n);

inline bool wd_buffer_append(wd_buffer *buffer, wd_memref src) {
    wd_assert(buffer != NULL);
    const char *s = static_cast<const char *>(src.ptr);
    wd_assert(src.size == 0 || buffer->ptr == NULL || s + src.size <= buffer->ptr ||
              s >= buffer->ptr + buffer->capacity);
    if (!wd_buffer_reserve(buffer, buffer->size + src.size))
        return false;
    if (src.size)
        memcpy(buffer->ptr + buffer->size, src.ptr, src.size);
    buffer->size += src.size;
    return true;
}

bool wd_buffer_trim(wd_buffer *buffer);
void wd_buffer_move(wd_buffer *to, wd_buffer *from);
bool wd_buffer_printf(wd_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool wd_buffer_vprintf(wd_buffer *buffer, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// One warm buffer per thread.
void wd_buffer_cache_take(wd_buffer *out);
void wd_buffer_cache_put(wd_buffer *buffer);

// Smallest power of two >= n (n >= 1), by smearing the bits of n - 1; 0
// when no such size_t exists (n above 2^63: the rounding wraps).
inline size_t wd_next_pow2(size_t n) {
    size_t v = n - 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v |= v >> 32;
    return v + 1;
}
