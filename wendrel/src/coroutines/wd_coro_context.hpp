// Machine contexts and stacks of coroutines.  A context is the saved stack
// pointer; coro_transfer switches between two of them.  Stacks are anonymous
// mappings with four inaccessible guard pages below them, readable and
// writable only (never executable).
#pragma once

#include <stddef.h>

struct wd_coro_context {
    void *sp;
    void *tsan_fiber;  // ThreadSanitizer's record of this stack (sanitizer builds)
    bool tsan_owned;   // made for a coroutine stack, not a thread's own
};

// Releases what a context holds besides its stack (sanitizer records).
void wd_coro_context_release(wd_coro_context *context);

struct wd_coro_stack {
    void *base;            // lowest usable address, above the guard pages
    size_t size;           // usable bytes, without the guard pages
    unsigned valgrind_id;  // the stack's registration with Valgrind, when built with it
};

extern "C" void coro_transfer(wd_coro_context *from, wd_coro_context *to);

// Prepares `context` to run function(argument) on the stack when first
// switched to.  The new context is entered once and parks itself before the
// function, so the first real switch starts the function.  A NULL function
// prepares nothing (the context is filled by the first switch away from the
// current stack).  creator_stack is the stack the caller runs on (NULL for
// the thread's own), needed only by sanitizer builds.
void wd_coro_create(wd_coro_context *context, void (*function)(void *), void *argument,
                    void *stack_base, size_t stack_size,
                    const wd_coro_stack *creator_stack = nullptr);

// size is counted in 8-byte units; 0 means 2 MiB.  Rounded up to pages.
bool wd_coro_stack_alloc(wd_coro_stack *stack, size_t size);
void wd_coro_stack_free(wd_coro_stack *stack);

// Switches from one context to another and keeps the sanitizers informed of
// the stack change.  to_stack may be NULL for a thread's own stack.  A
// coroutine that will never resume its current frames passes finished.
void wd_coro_switch(wd_coro_context *from, wd_coro_context *to, const wd_coro_stack *to_stack,
                    bool finished = false);
