/*
 * Times a login with one single-shot libev timer on the client thread's own loop and cancels the
 * client's coroutine when it fires. Starting records the coroutine, scheduler and seconds; pausing
 * saves the unused time and resuming arms a fresh timer with it. The loop keeps a pointer to the
 * timer inside the struct, so the struct must stay in place while the timer is armed.
 */
#include "auth/wd_auth_deadline.hpp"

#include <string.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"

namespace {

void internal__expired(struct ev_loop *, ev_timer *timer, int) {
    auto *deadline = static_cast<wd_auth_deadline *>(timer->data);
    deadline->expired = true;
    deadline->armed = false;
    deadline->left = 0;
    wd_coroutine_cancel(deadline->coroutine);
}

}  // namespace

// With seconds at or below zero the scheduler stays null from the memset, and that turns later
// pause, resume and stop calls into no-ops.
void wd_auth_deadline_start(wd_auth_deadline *deadline, double seconds) {
    memset(deadline, 0, sizeof *deadline);
    if (seconds <= 0)
        return;
    deadline->coroutine = wd_coroutine_current();
    deadline->scheduler = wd_scheduler_current();
    deadline->left = seconds;
    wd_auth_deadline_resume(deadline);
}

void wd_auth_deadline_pause(wd_auth_deadline *deadline) {
    if (!deadline->armed)
        return;
    deadline->left = ev_timer_remaining(deadline->scheduler->loop, &deadline->timer);
    ev_timer_stop(deadline->scheduler->loop, &deadline->timer);
    deadline->armed = false;
}

void wd_auth_deadline_resume(wd_auth_deadline *deadline) {
    if (deadline->armed || deadline->expired || !deadline->scheduler)
        return;
    // Back from the system thread elsewhere: the home thread ended meanwhile
    // (the pooler stopping), its loop is gone and the coroutine comes back
    // cancelled, so there is nothing left to time.
    if (deadline->scheduler != wd_scheduler_current()) {
        deadline->scheduler = nullptr;
        return;
    }
    // A deadline of 60 seconds paused after 45 resumes with 15. With nothing left it still gets
    // one millisecond, so expiry comes through the callback.
    ev_timer_init(&deadline->timer, internal__expired, deadline->left > 0 ? deadline->left : 0.001,
                  0.);
    deadline->timer.data = deadline;
    ev_timer_start(deadline->scheduler->loop, &deadline->timer);
    deadline->armed = true;
}

void wd_auth_deadline_stop(wd_auth_deadline *deadline) { wd_auth_deadline_pause(deadline); }
