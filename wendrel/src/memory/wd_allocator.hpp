// The pooler's allocator: the C library's, or an instrumented one that puts a
// guard word before and after every block and counts live blocks by size
// class for the memory metric.  Chosen once at start-up.
//
// Every allocation of the runtime and the pooler goes through wd_malloc,
// wd_calloc, wd_realloc and wd_free; the memory metric beside it publishes
// the instrumented allocator's counts.
#pragma once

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

// Installs the ops, logs "<name> initialized" and builds the memory metric.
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
