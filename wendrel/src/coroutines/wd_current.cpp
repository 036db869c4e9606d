// Thread-local state of the calling thread, behind non-inlined accessors.
#include "utils/wd_current.hpp"

#include <errno.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"

// Holds each thread's scheduler pointer and number, and finds the running coroutine through that
// scheduler, so id and error lookups fall back to 0 or plain errno where there is none.
static thread_local uint32_t t_thread_number = 0;
static thread_local wd_scheduler *t_scheduler = nullptr;

// Stays out of line because a coroutine can move to another thread: an inlined access could reuse
// the old thread's variable address after the switch.
__attribute__((noinline)) wd_scheduler *wd_scheduler_current() { return t_scheduler; }

__attribute__((noinline)) void wd_scheduler_set_current(wd_scheduler *scheduler) {
    t_scheduler = scheduler;
}

__attribute__((noinline)) wd_coroutine *wd_coroutine_current() {
    wd_scheduler *scheduler = wd_scheduler_current();
    return scheduler ? scheduler->current : nullptr;
}

uint64_t wd_coroutine_current_id() {
    wd_coroutine *coroutine = wd_coroutine_current();
    return coroutine ? coroutine->id : 0;
}

__attribute__((noinline)) uint32_t wd_thread_current_number() { return t_thread_number; }

__attribute__((noinline)) void wd_thread_set_current_number(uint32_t number) {
    t_thread_number = number;
}

// Kept per coroutine, so others running on this thread during a park don't overwrite it.
int wd_coroutine_errno() {
    wd_coroutine *coroutine = wd_coroutine_current();
    return coroutine ? coroutine->error_code : errno;
}

void wd_coroutine_set_errno(int value) {
    wd_coroutine *coroutine = wd_coroutine_current();
    if (coroutine)
        coroutine->error_code = value;
    else
        errno = value;
}
