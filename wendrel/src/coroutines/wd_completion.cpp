// Completion set and wait.
#include "coroutines/wd_completion.hpp"

#include "utils/wd_assert.hpp"

bool wd_completion_start_set(wd_completion *completion) {
    uint64_t old = completion->word.fetch_or(WDC_LOCK);
    wd_assert(!((old & WDC_SET) && !(old & WDC_LOCK)));
    return !(old & WDC_LOCK);
}

void wd_completion_finish_set(wd_completion *completion) {
    uint64_t old = completion->word.fetch_or(WDC_SET);
    wd_assert(!(old & WDC_SET));
    if (old & WDC_WAITERS)
        wd_futex_wake(&completion->word, ~(uint64_t)0, WD_FUTEX_WAKE_ALL, 0);
}

// Only the set bit ends a wait.  A completion on a coroutine's stack is
// often followed by another at the same address, and the setter of the
// first wakes the word after setting it: late, that wake finds the second's
// waiter, which must wait on (else its caller would take a result that is
// not there yet and leave while the setter still holds its record).
int wd_completion_wait_slow(wd_completion *completion, int kind, double deadline) {
    for (;;) {
        if (completion->word.fetch_or(WDC_WAITERS) & WDC_SET)
            return 0;
        switch (wd_futex_wait(&completion->word, WDC_SET, 0, kind, deadline)) {
        case WDFR_WAKED:
        case WDFR_DOESNT_MATCH: continue;
        case WDFR_TIMEDOUT: return 1;
        default: return 2;
        }
    }
}
