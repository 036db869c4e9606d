// Standard and instrumented allocators.
#include "memory/wd_allocator.hpp"

#include <malloc.h>
#include <new>
#include <stdlib.h>
#include <string.h>

#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Routes allocations through one replaceable table of functions, either the C library's or an
// instrumented set. The instrumented set puts a size and a guard word before each block and a
// guard word after it, checks both guards at realloc and free, and keeps shared counters. A block
// must be released through the set that made it, so the table has to be chosen before any block
// exists that outlives the switch.
constexpr size_t k_header = 16;  // {user size, guard word}
constexpr size_t k_overhead = k_header + 8;

wd_allocator_ops g_ops = {"standard memory allocator", calloc, realloc, free};

wd_allocator_counts g_counts;

void internal__count_in(size_t n) {
    wd_allocator_counts &m = g_counts;
    // Relaxed order gives exact counters but no common snapshot: a reader may see one updated and
    // the next not yet.
    m.allocations.fetch_add(1, std::memory_order_relaxed);
    m.blocks_by_class[wd_allocator_size_class(n)].fetch_add(1, std::memory_order_relaxed);
    m.live_bytes.fetch_add(n, std::memory_order_relaxed);
}

void internal__count_out(size_t n) {
    wd_allocator_counts &m = g_counts;
    m.blocks_by_class[wd_allocator_size_class(n)].fetch_sub(1, std::memory_order_relaxed);
    m.live_bytes.fetch_sub(n, std::memory_order_relaxed);
}

void *internal__frame(unsigned char *header, size_t n) {
    uint64_t size = n, guard = WD_ALLOCATOR_GUARD;
    memcpy(header, &size, 8);
    memcpy(header + 8, &guard, 8);
    // The tail guard follows the user's bytes directly, at any alignment, hence memcpy. For n = 10
    // the user area starts at 16, the tail guard at 26, and the block takes 34 bytes.
    memcpy(header + k_header + n, &guard, 8);
    return header + k_header;
}

// Checks both guards of a block and returns its header and user size.
unsigned char *internal__checked_header(void *pointer, size_t *n, const char *head_msg,
                                        const char *tail_msg) {
    unsigned char *header = static_cast<unsigned char *>(pointer) - k_header;
    uint64_t size, guard;
    memcpy(&guard, header + 8, 8);
    // The head guard is tested first because the size stored beside it is what locates the tail
    // guard.
    if (guard != WD_ALLOCATOR_GUARD)
        wd_panic(head_msg);
    memcpy(&size, header, 8);
    memcpy(&guard, header + k_header + size, 8);
    if (guard != WD_ALLOCATOR_GUARD)
        wd_panic(tail_msg);
    *n = (size_t)size;
    return header;
}

void *internal__instrumented_calloc(size_t count, size_t size) {
    size_t n;
    // An overflowing product would make a block smaller than asked for.
    if (__builtin_mul_overflow(count, size, &n) || n > SIZE_MAX - k_overhead)
        return NULL;
    auto *header = static_cast<unsigned char *>(calloc(1, n + k_overhead));
    if (!header)
        return NULL;
    void *user = internal__frame(header, n);
    internal__count_in(n);
    return user;
}

void *internal__instrumented_realloc(void *pointer, size_t size) {
    if (size > SIZE_MAX - k_overhead)
        return NULL;
    unsigned char *header = NULL;
    size_t old = 0;
    if (pointer) {
        header = internal__checked_header(pointer, &old,
                                          "realloc: Head memory block protector is corrupted",
                                          "realloc: Tail memory block protector is corrupted");
        internal__count_out(old);
    }
    auto *grown = static_cast<unsigned char *>(realloc(header, size + k_overhead));
    if (!grown) {
        // The old block is still live.
        if (pointer)
            internal__count_in(old);
        return NULL;
    }
    // The tail guard's place depends on the size, so the frame is written anew; the user's bytes
    // stay at offset 16 and moved with the block.
    void *user = internal__frame(grown, size);
    internal__count_in(size);
    return user;
}

void internal__instrumented_free(void *pointer) {
    if (!pointer)
        return;
    size_t n;
    unsigned char *header =
        internal__checked_header(pointer, &n, "free: Head memory block protector is corrupted",
                                 "free: Tail memory block protector is corrupted");
    internal__count_out(n);
    free(header);
}

}  // namespace

unsigned wd_allocator_size_class(size_t n) {
    if (n <= 1)
        return 0;
    // The class is the base-2 logarithm rounded down: 1000 gives 9. Class 24 takes everything from
    // 16 MiB up. Sizes 0 and 1 returned earlier, as the bit count is undefined for 0.
    unsigned k = 63 - (unsigned)__builtin_clzll((unsigned long long)n);
    return k > 24 ? 24 : k;
}

void wd_allocator_ops_standard(wd_allocator_ops *ops) {
    *ops = {"standard memory allocator", calloc, realloc, free};
}

void wd_allocator_ops_instrumented(wd_allocator_ops *ops) {
    *ops = {"standard memory allocator with instrumentation", internal__instrumented_calloc,
            internal__instrumented_realloc, internal__instrumented_free};
}

void wd_allocator_init(wd_allocator_ops ops) {
    g_ops = ops;
    wd_log_info("%s initialized", g_ops.name);
}

wd_allocator_counts *wd_allocator_counts_get() { return &g_counts; }

// A realloc of null acts as malloc, so the table needs no entry for it; the memory is not zeroed.
void *wd_malloc(size_t size) { return g_ops.realloc(NULL, size); }

void *wd_calloc(size_t size) { return g_ops.calloc(1, size); }

void *wd_realloc(void *pointer, size_t size) {
    // Freeing here makes size 0 behave alike whatever the C library's realloc does with it. A null
    // pointer with size 0 still goes to the table.
    if (size == 0 && pointer) {
        g_ops.free(pointer);
        return NULL;
    }
    return g_ops.realloc(pointer, size);
}

void wd_free(void *pointer) {
    if (pointer)
        g_ops.free(pointer);
}

void wd_allocator_give_back() { (void)malloc_trim(0); }
