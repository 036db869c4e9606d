// Thread-local state of the calling thread, behind non-inlined accessors.
#include "coroutines/wd_current.hpp"

#include <errno.h>

static thread_local uint32_t t_thread_number = 0;

__attribute__((noinline)) wd_coroutine *wd_coroutine_current() {
    return nullptr;
}

__attribute__((noinline)) uint64_t wd_coroutine_current_id() {
    return 0;
}

__attribute__((noinline)) uint32_t wd_thread_current_number() {
    return t_thread_number;
}

__attribute__((noinline)) void wd_thread_set_current_number(uint32_t number) {
    t_thread_number = number;
}

int wd_coroutine_errno() {
    return errno;
}

void wd_coroutine_set_errno(int value) {
    errno = value;
}
