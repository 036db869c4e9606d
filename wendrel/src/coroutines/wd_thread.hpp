// Pooler threads: each runs one scheduler and one libev loop, starts one main
// coroutine and loops until its last coroutine has ended.
#pragma once

#include <atomic>
#include <pthread.h>
#include <stdint.h>

#include "coroutines/wd_coroutine.hpp"

struct wd_scheduler;

struct wd_thread_params {
    const char *name;
    uint32_t name_ownership;
    wd_coroutine_params main_coroutine;
};

enum : int {
    WD_THREAD_STARTING = 0,
    WD_THREAD_STARTED = 1,
    WD_THREAD_FAILED = 2,
};

struct wd_thread {
    wd_thread_params params;
    uint32_t number;
    pthread_t handle;
    wd_scheduler *scheduler;
    std::atomic<wd_coroutine *> main_coroutine;  // NULL once it has ended
    std::atomic<int> start_state;
    std::atomic<bool> stop_requested;
    std::atomic<bool> cancel_requested;
    std::atomic<bool> ended;  // set by the thread as its last step
};

void wd_thread_params_init(wd_thread_params *params);
void wd_thread_params_deinit(wd_thread_params *params);
bool wd_thread_params_copy(wd_thread_params *destination, wd_thread_params *source);

wd_thread *wd_thread_new(wd_thread_params *params);
void wd_thread_stop(wd_thread *thread);
void wd_thread_cancel(wd_thread *thread);
int wd_thread_join(wd_thread *thread);

// The calling pooler thread's record, NULL elsewhere.
wd_thread *wd_thread_current();

// Passes of the loop before it looks at the event loop again.
constexpr int WD_THREAD_MAX_PASSES = 5;
