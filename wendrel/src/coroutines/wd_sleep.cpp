// Sleeping on a libev timer.
#include "coroutines/wd_scheduler.hpp"
#include "utils/wd_assert.hpp"

namespace {

// The timer must stay the first member, because the callback casts the ev_timer pointer back to
// the whole record.
struct internal__sleep {
    ev_timer timer;
    wd_coroutine *coroutine;
    wd_scheduler *scheduler;
    int result;
};

void internal__sleep_cb(struct ev_loop *, ev_timer *timer, int) {
    auto *sleep = reinterpret_cast<internal__sleep *>(timer);
    sleep->result = WD_WAIT_EVENT;
    wd_scheduler_set_state(sleep->scheduler, sleep->coroutine, WD_COROUTINE_ACTIVE);
}

}  // namespace

bool wd_coroutine_sleep(double seconds) {
    wd_coroutine *co = wd_coroutine_current();
    wd_scheduler *s = wd_scheduler_current();
    if (co->canceled.load()) {
        co->wait_result = WD_WAIT_CANCELLED;
        return false;
    }
    co->wait_result = WD_WAIT_WOKEN_EARLY;
    internal__sleep sleep;
    sleep.coroutine = co;
    sleep.scheduler = s;
    // Only the timer callback replaces this with WD_WAIT_EVENT, so any other wake-up leaves the
    // early result to be reported.
    sleep.result = WD_WAIT_WOKEN_EARLY;
    ev_timer_init(&sleep.timer, internal__sleep_cb, seconds < 0 ? 0 : seconds, 0.);
    ev_timer_start(s->loop, &sleep.timer);
    wd_scheduler_set_state(s, co, WD_COROUTINE_WAITING_TIMER);
    wd_coroutine_yield();
    co->wait_result = sleep.result;
    // The record lives in this stack frame, so the timer must leave the loop before returning,
    // whether or not it fired.
    ev_timer_stop(s->loop, &sleep.timer);
    if (co->canceled.load()) {
        co->wait_result = WD_WAIT_CANCELLED;
        return false;
    }
    return true;
}
