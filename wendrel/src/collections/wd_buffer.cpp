// Byte buffer growth, formatting and the per-thread buffer cache.
#include "collections/wd_buffer.hpp"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include "utils/wd_current.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"

// 0 when n cannot be rounded up.
static size_t internal__buffer_capacity(size_t n) {
    // A request for 5 bytes gives 16, and one for 100 gives 128. A zero from wd_next_pow2 is
    // passed on, not raised to 16, so that callers treat it as a failed allocation.
    size_t c = wd_next_pow2(n);
    return c == 0 ? 0 : c < 16 ? 16 : c;
}

// A zero capacity allocates nothing and succeeds with a null pointer. On failure only ptr is
// written, so size and capacity keep whatever they held.
bool wd_buffer_init(wd_buffer *buffer, size_t capacity) {
    wd_assert(buffer != NULL);
    if (capacity == 0) {
        *buffer = wd_buffer{NULL, 0, 0};
        return true;
    }
    size_t c = internal__buffer_capacity(capacity);
    char *ptr = c == 0 ? NULL : static_cast<char *>(wd_malloc(c));
    if (!ptr) {
        wd_coroutine_set_errno(ENOMEM);
        buffer->ptr = NULL;
        return false;
    }
    *buffer = wd_buffer{ptr, 0, c};
    return true;
}

void wd_buffer_deinit(wd_buffer *buffer) {
    wd_assert(buffer != NULL);
    wd_free(buffer->ptr);
    *buffer = wd_buffer{NULL, 0, 0};
}

wd_buffer *wd_buffer_create(size_t capacity) {
    auto *buffer = static_cast<wd_buffer *>(wd_malloc(sizeof(wd_buffer)));
    if (!buffer)
        return NULL;
    if (!wd_buffer_init(buffer, capacity)) {
        wd_free(buffer);
        return NULL;
    }
    return buffer;
}

void wd_buffer_destroy(wd_buffer *buffer) {
    wd_buffer_deinit(buffer);
    wd_free(buffer);
}

bool wd_buffer_reserve_slow(wd_buffer *buffer, size_t n) {
    wd_assert(buffer != NULL);
    if (buffer->capacity >= n)
        return true;
    // A buffer without a block holds no bytes, so a fresh start through wd_buffer_init, which sets
    // size to 0, loses nothing.
    if (!buffer->ptr)
        return wd_buffer_init(buffer, n);
    size_t c = internal__buffer_capacity(n);
    // Kept apart from buffer->ptr, so that a failed call does not overwrite the only pointer to
    // the old block.
    char *grown = c == 0 ? NULL : static_cast<char *>(wd_realloc(buffer->ptr, c));
    if (!grown) {
        wd_coroutine_set_errno(ENOMEM);
        return false;
    }
    buffer->ptr = grown;
    buffer->capacity = c;
    return true;
}

// Bytes gained by growing are not initialized. Shrinking changes only the size; the capacity stays
// until wd_buffer_trim.
bool wd_buffer_resize(wd_buffer *buffer, size_t n) {
    wd_assert(buffer != NULL);
    if (buffer->capacity < n && !wd_buffer_reserve(buffer, n))
        return false;
    buffer->size = n;
    return true;
}

bool wd_buffer_trim(wd_buffer *buffer) {
    wd_assert(buffer != NULL);
    if (buffer->size == buffer->capacity)
        return true;
    // Handled apart so that wd_realloc is never asked for zero bytes.
    if (buffer->size == 0) {
        wd_buffer_deinit(buffer);
        return true;
    }
    // Shrinks to the exact size, so the capacity need not be a power of two afterwards: 20 bytes
    // used of 64 leaves 20. If this fails, the buffer is still usable as it was.
    char *shrunk = static_cast<char *>(wd_realloc(buffer->ptr, buffer->size));
    if (!shrunk)
        return false;
    buffer->ptr = shrunk;
    buffer->capacity = buffer->size;
    return true;
}

// Frees what the target held, then hands the block over without copying its bytes. The two must be
// different buffers, as the first step would otherwise free the very bytes to be moved.
void wd_buffer_move(wd_buffer *to, wd_buffer *from) {
    wd_assert(to != NULL && from != NULL);
    wd_buffer_deinit(to);
    *to = *from;
    *from = wd_buffer{NULL, 0, 0};
}

// Appends formatted text; `report` adds the error log lines of the va_list form.
static bool internal__vprintf(wd_buffer *buffer, bool report, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Prints straight into the free room behind size and, when that is too small, grows the buffer and
// prints again. Size moves only on success, so after a failure the earlier contents still count as
// they did.
static bool internal__vprintf(wd_buffer *buffer, bool report, const char *format, va_list args) {
    wd_assert(buffer != NULL);
    wd_coroutine_set_errno(0);
    // A first guess that spares short texts a second pass. For a text of 100 characters and too
    // little room, vsnprintf returns 100, need becomes 101, and the next pass has space for the
    // text and its terminator.
    size_t need = 32;
    for (;;) {
        if (buffer->size + need > buffer->capacity &&
            !wd_buffer_reserve(buffer, buffer->size + need)) {
            if (report)
                wd_log_error("vprintf nomem");
            wd_coroutine_set_errno(ENOMEM);
            return false;
        }
        size_t room = buffer->capacity - buffer->size;
        va_list copy;
        // vsnprintf uses up the list it is given, and a second pass may need the arguments again
        // from the start.
        va_copy(copy, args);
        int n = vsnprintf(buffer->ptr + buffer->size, room, format, copy);
        va_end(copy);
        if (n < 0) {
            // Saved first, because logging may itself change errno.
            int saved = errno;
            if (report)
                wd_log_error("vprintf err: %m");
            wd_coroutine_set_errno(saved);
            return false;
        }
        // Strictly less, because n leaves out the terminating zero: n equal to room means the last
        // character was cut. The terminator lies just past size and is not counted.
        if ((size_t)n < room) {
            buffer->size += (size_t)n;
            return true;
        }
        need = (size_t)n + 1;
    }
}

bool wd_buffer_vprintf(wd_buffer *buffer, const char *format, va_list args) {
    return internal__vprintf(buffer, true, format, args);
}

bool wd_buffer_printf(wd_buffer *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = internal__vprintf(buffer, false, format, args);
    va_end(args);
    return ok;
}

// One slot per thread, so taking and returning need no lock.
static thread_local wd_buffer t_cached_buffer = {NULL, 0, 0};
static thread_local uint32_t t_cache_returns = 0;

// Overwrites out without freeing it, so out must not own a block. The slot is emptied to leave the
// block with one owner; if nothing was cached, out is simply an empty buffer.
void wd_buffer_cache_take(wd_buffer *out) {
    wd_assert(out != NULL);
    *out = t_cached_buffer;
    t_cached_buffer = wd_buffer{NULL, 0, 0};
}

// Takes over the block and leaves the caller's buffer empty. A block already in the slot is freed
// first, so the latest return replaces it.
void wd_buffer_cache_put(wd_buffer *buffer) {
    wd_assert(buffer != NULL);
    wd_buffer_deinit(&t_cached_buffer);
    uint32_t c = ++t_cache_returns;
    // Scrambles the return count, so that the returns let go are spread unevenly instead of
    // falling on each 32nd call. The test below looks at the lowest five bits, which have 32
    // possible values. The multiplications may wrap, as unsigned arithmetic allows.
    c ^= c >> 16;
    c *= 0x21f0aaadu;
    c ^= c >> 15;
    c *= 0xd35a2d97u;
    c ^= c >> 15;
    // About one return in 32 lets the buffer go, so an oversized one does not
    // stay cached for ever.
    if ((c & 0x1f) == 0)
        wd_free(buffer->ptr);
    else
        t_cached_buffer = wd_buffer{buffer->ptr, 0, buffer->capacity};
    *buffer = wd_buffer{NULL, 0, 0};
}
