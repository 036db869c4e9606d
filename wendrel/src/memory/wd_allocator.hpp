// The pooler's allocator: the C library's, or an instrumented one that puts a
// guard word before and after every block and counts live blocks by size
// class for the memory metric.  Chosen once at start-up.
//
// Every allocation of the runtime and the pooler goes through wd_malloc,
// wd_calloc, wd_realloc and wd_free; the memory metric (metrics/) publishes
// the instrumented allocator's counts.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

struct wd_allocator_ops {
    const char *name;
    void *(*calloc)(size_t count, size_t size);
    void *(*realloc)(void *pointer, size_t size);
    void (*free)(void *pointer);
};

void wd_allocator_ops_standard(wd_allocator_ops *ops);
void wd_allocator_ops_instrumented(wd_allocator_ops *ops);

// Installs the ops and logs "<name> initialized".
void wd_allocator_init(wd_allocator_ops ops);

void *wd_malloc(size_t size);
void *wd_calloc(size_t size);
void *wd_realloc(void *pointer, size_t size);
void wd_free(void *pointer);

// Hands the free pages the C library keeps in its arenas back to the system.
void wd_allocator_give_back();

// Size class of a block of n user bytes: 0 for 0 and 1, else floor(log2 n),
// at most 24.
unsigned wd_allocator_size_class(size_t n);

constexpr unsigned WD_ALLOCATOR_SIZE_CLASSES = 25;
constexpr uint64_t WD_ALLOCATOR_GUARD = 0xa5a5a5a5a5a5a5a5ULL;

// What the instrumented allocator counts, for the process's life: live
// blocks per size class, live bytes, and allocations ever made.
struct wd_allocator_counts {
    std::atomic<uint64_t> blocks_by_class[WD_ALLOCATOR_SIZE_CLASSES] = {};
    std::atomic<uint64_t> live_bytes{0};
    std::atomic<uint64_t> allocations{0};
};

// The process's counts (never NULL); a second init keeps them.
wd_allocator_counts *wd_allocator_counts_get();
