// Context creation, guarded stacks and sanitizer-aware switches.
#include "coroutines/wd_coro_context.hpp"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "utils/wd_assert.hpp"

// Valgrind follows stack switches only on stacks registered with it; the
// annotations are compiled in wherever its headers are installed.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define WD_VALGRIND_STACKS 1
#endif

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define WD_TSAN_FIBERS 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#define WD_ASAN_FIBERS 1
#endif

namespace {

constexpr size_t k_guard_pages = 4;

thread_local void (*t_start_function)(void *);
thread_local void *t_start_argument;
thread_local wd_coro_context *t_start_context;
thread_local wd_coro_context t_creator_context;
thread_local const wd_coro_stack *t_creator_stack;

size_t internal__page_size() {
    static size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

extern "C" [[noreturn]] void wd_coro_start() {
#ifdef WD_ASAN_FIBERS
    // First arrival on a fresh stack: finish the switch that brought us here.
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    void (*function)(void *) = t_start_function;
    void *argument = t_start_argument;
    wd_coro_context *self = t_start_context;
    // Park: the creator resumes; the first real switch comes back here.
    wd_coro_switch(self, &t_creator_context, t_creator_stack);
    function(argument);
    abort();  // a coroutine entry never returns
}

}  // namespace

void wd_coro_create(wd_coro_context *context, void (*function)(void *), void *argument,
                    void *stack_base, size_t stack_size, const wd_coro_stack *creator_stack) {
    if (!function)
        return;
    t_creator_stack = creator_stack;
    t_start_function = function;
    t_start_argument = argument;
    t_start_context = context;

    // From the top: the return address of the start routine (abort), the
    // address coro_transfer continues at, and six zeroed register slots.
    auto top = reinterpret_cast<uintptr_t>(stack_base) + stack_size;
    top &= ~(uintptr_t)15;
    auto *slot = reinterpret_cast<void **>(top);
    *--slot = reinterpret_cast<void *>(&abort);
    *--slot = reinterpret_cast<void *>(&wd_coro_start);
    for (int i = 0; i < 6; ++i)
        *--slot = nullptr;
    context->sp = slot;

#ifdef WD_TSAN_FIBERS
    if (context->tsan_fiber && context->tsan_owned)
        __tsan_destroy_fiber(context->tsan_fiber);
    context->tsan_fiber = __tsan_create_fiber(0);
    context->tsan_owned = true;
    t_creator_context.tsan_fiber = __tsan_get_current_fiber();
#endif
    wd_coro_stack stack = {stack_base, stack_size, 0};
    wd_coro_switch(&t_creator_context, context, &stack);
}

bool wd_coro_stack_alloc(wd_coro_stack *stack, size_t size) {
    size_t page = internal__page_size();
    size_t bytes = size == 0 ? 2097152 : size * 8;
#ifdef WD_TSAN_FIBERS
    bytes *= 4;  // ThreadSanitizer's instrumentation needs far larger frames
#endif
    bytes = (bytes + page - 1) / page * page;
    size_t guard = k_guard_pages * page;
    // Read and write only: a coroutine stack never holds code.
    void *map =
        mmap(NULL, bytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return false;
    if (mprotect(map, guard, PROT_NONE) != 0) {
        munmap(map, bytes + guard);
        return false;
    }
    stack->base = static_cast<char *>(map) + guard;
    stack->size = bytes;
#ifdef WD_VALGRIND_STACKS
    stack->valgrind_id =
        VALGRIND_STACK_REGISTER(stack->base, static_cast<char *>(stack->base) + bytes);
#endif
    return true;
}

void wd_coro_stack_free(wd_coro_stack *stack) {
    if (!stack->base)
        return;
    size_t guard = k_guard_pages * internal__page_size();
#ifdef WD_VALGRIND_STACKS
    VALGRIND_STACK_DEREGISTER(stack->valgrind_id);
#endif
    munmap(static_cast<char *>(stack->base) - guard, stack->size + guard);
    stack->base = NULL;
    stack->size = 0;
}

void wd_coro_switch(wd_coro_context *from, wd_coro_context *to, const wd_coro_stack *to_stack,
                    bool finished) {
#ifdef WD_ASAN_FIBERS
    // A NULL stack is the thread's own: tell the sanitizer its real bounds.
    static thread_local wd_coro_stack thread_stack = {nullptr, 0, 0};
    if (!to_stack) {
        if (!thread_stack.base) {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstack(&attr, &thread_stack.base, &thread_stack.size);
            pthread_attr_destroy(&attr);
        }
        to_stack = &thread_stack;
    }
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(finished ? nullptr : &fake_stack, to_stack->base,
                                   to_stack->size);
    coro_transfer(from, to);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    (void)to_stack;
    (void)finished;
#ifdef WD_TSAN_FIBERS
    if (!from->tsan_fiber)
        from->tsan_fiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
    coro_transfer(from, to);
#endif
}

void wd_coro_context_release(wd_coro_context *context) {
#ifdef WD_TSAN_FIBERS
    if (context->tsan_fiber && context->tsan_owned)
        __tsan_destroy_fiber(context->tsan_fiber);
#endif
    context->tsan_fiber = nullptr;
    context->tsan_owned = false;
}
