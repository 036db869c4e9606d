// One-shot completion: one setter claims it, completes it and wakes every
// waiter.  The result lives next to the word in the caller's structure.
#pragma once

#include "coroutines/wd_futex.hpp"

constexpr uint64_t WDC_WAITERS = 1;
constexpr uint64_t WDC_LOCK = 2;
constexpr uint64_t WDC_SET = 4;

struct wd_completion {
    wd_futex_val_t word{0};
};

bool wd_completion_start_set(wd_completion *completion);
void wd_completion_finish_set(wd_completion *completion);
// 0 completed, 1 timed out, 2 cancelled.
int wd_completion_wait_slow(wd_completion *completion, int kind, double deadline);
inline int wd_completion_wait(wd_completion *completion, int kind, double deadline) {
    if (completion->word.load() & WDC_SET)
        return 0;
    return wd_completion_wait_slow(completion, kind, deadline);
}
