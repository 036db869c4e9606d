// What the calling thread is running: its pooler thread number and its current
// coroutine, and the coroutine-local error number.  Reached only through these
// out-of-line accessors, so that a coroutine that moves to another thread never
// reuses a thread-local address the compiler kept from before a switch.
// Declared here, below the coroutines that implement them, so that the
// basics (strings, the logger, collections) can ask without depending on them.
#pragma once

#include <stdint.h>

struct wd_coroutine;

wd_coroutine *wd_coroutine_current();
uint64_t wd_coroutine_current_id();   // 0 without a current coroutine
uint32_t wd_thread_current_number();  // 0 on a thread that is not a pooler thread
void wd_thread_set_current_number(uint32_t number);

// The current coroutine's error code, or the thread's errno without one.
int wd_coroutine_errno();
void wd_coroutine_set_errno(int value);
