// Sleeping on a libev timer, and per-thread signal subscriptions with
// per-coroutine pending counters.
#include <pthread.h>
#include <signal.h>

#include "coroutines/wd_scheduler.hpp"
#include "utils/wd_assert.hpp"

namespace {

// One sleep's record, kept on the sleeping coroutine's stack; the callback's cast relies on the
// timer being the first member.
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

// Signal numbers run from 0 to 31 and index the arrays directly, so pending_signals in the
// coroutine must have room for as many counters.
constexpr int k_signals = 32;

// A signal's watcher runs only while its subscriber list is non-empty: the first subscriber starts
// it and the last one to leave stops it.
struct internal__signal_state {
    bool initialised = false;
    ev_signal watchers[k_signals];
    wd_vec subscribers[k_signals];
};

thread_local internal__signal_state t_signals;

// Not inlined, so the thread-local address is worked out in its own call; one kept across a yield
// would be wrong if the coroutine resumed on another thread.
__attribute__((noinline)) internal__signal_state *internal__signals() {
    return &t_signals;
}

// Every subscriber gets its own count, so one coroutine taking an arrival does not use it up for
// the others.
void internal__signal_cb(struct ev_loop *, ev_signal *watcher, int) {
    int signal = watcher->signum;
    wd_vec &list = internal__signals()->subscribers[signal];
    for (size_t i = 0; i < list.span.size; ++i) {
        auto *co = reinterpret_cast<wd_coroutine *>(list.span.ptr[i]);
        ++co->pending_signals[signal];
        co->signal_received = true;
        wd_coroutine_wakeup(co);
    }
}

void internal__mask(int signal, int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(how, &set, nullptr);
}

size_t internal__find(const wd_vec &list, wd_coroutine *co) {
    for (size_t i = 0; i < list.span.size; ++i)
        if (list.span.ptr[i] == reinterpret_cast<wd_item>(co))
            return i;
    return WD_IX_END;
}

// Goes by signal number, not arrival order: with 15 pending once and 2 pending twice, successive
// calls give 2, 2, 15. On false, *signal is left unwritten.
bool internal__take_lowest(wd_coroutine *co, int *signal) {
    for (int i = 0; i < k_signals; ++i) {
        if (co->pending_signals[i] > 0) {
            --co->pending_signals[i];
            *signal = i;
            return true;
        }
    }
    return false;
}

bool internal__take_pending(wd_coroutine *co, int signal) {
    if (co->pending_signals[signal] == 0)
        return false;
    --co->pending_signals[signal];
    return true;
}

// Parks until a subscribed signal wakes the coroutine: 0 when one arrived,
// 3 when cancelled, 2 when woken for another reason.
int internal__park_for_signal(wd_coroutine *co) {
    // Cleared before parking, so a flag left by an earlier arrival cannot make an unrelated
    // wake-up look like a signal.
    co->signal_received = false;
    wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
    wd_coroutine_yield();
    // Cancellation wins even if a signal also arrived; that signal's count stays pending.
    if (co->canceled.load())
        return 3;
    if (!co->signal_received)
        return 2;
    return 0;
}

}  // namespace

// Returns false only on cancellation. A wake-up before the timer still returns true, and
// wait_result tells the two apart.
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
    sleep.result = WD_WAIT_WOKEN_EARLY;
    // A negative duration becomes 0, and the zero repeat makes the timer fire once.
    ev_timer_init(&sleep.timer, internal__sleep_cb, seconds < 0 ? 0 : seconds, 0.);
    ev_timer_start(s->loop, &sleep.timer);
    wd_scheduler_set_state(s, co, WD_COROUTINE_WAITING_TIMER);
    wd_coroutine_yield();
    co->wait_result = sleep.result;
    ev_timer_stop(s->loop, &sleep.timer);
    if (co->canceled.load()) {
        co->wait_result = WD_WAIT_CANCELLED;
        return false;
    }
    return true;
}

bool wd_signals_init() {
    internal__signal_state *state = internal__signals();
    if (state->initialised)
        return true;
    for (int i = 0; i < k_signals; ++i) {
        if (!wd_vec_init(&state->subscribers[i], 10)) {
            // Undoes only the lists already set up: a failure at i = 3 releases 2, 1 and 0.
            while (i-- > 0)
                wd_vec_deinit(&state->subscribers[i]);
            return false;
        }
    }
    state->initialised = true;
    return true;
}

// Watchers can be stopped only while the scheduler is still current, so this has to run before the
// thread clears it.
void wd_signals_deinit() {
    internal__signal_state *state = internal__signals();
    if (!state->initialised)
        return;
    wd_scheduler *s = wd_scheduler_current();
    for (int i = 0; i < k_signals; ++i) {
        if (s && s->loop && state->subscribers[i].span.size > 0)
            ev_signal_stop(s->loop, &state->watchers[i]);
        wd_vec_deinit(&state->subscribers[i]);
    }
    state->initialised = false;
}

// Subscribing twice is a no-op that returns 0, which keeps each coroutine in a list at most once;
// 4 means the list had no room.
int wd_signal_subscribe(int signal) {
    wd_assert(signal >= 0 && signal < k_signals);
    wd_coroutine *co = wd_coroutine_current();
    internal__signal_state *state = internal__signals();
    wd_vec &list = state->subscribers[signal];
    if (internal__find(list, co) != WD_IX_END)
        return 0;
    bool was_empty = list.span.size == 0;
    wd_span slot;
    if (!wd_vec_normalize_insert_pos(&list, WD_IX_END, 1, &slot))
        return 4;
    slot.ptr[0] = reinterpret_cast<wd_item>(co);
    if (was_empty) {
        wd_scheduler *s = wd_scheduler_current();
        ev_signal_init(&state->watchers[signal], internal__signal_cb, signal);
        ev_signal_start(s->loop, &state->watchers[signal]);
        // Done after the watcher starts, so that libev is already handling the signal when this
        // thread opens itself to it.
        internal__mask(signal, SIG_UNBLOCK);   // this thread now takes it
    }
    ++co->signal_subscriptions;
    return 0;
}

void wd_signal_unsubscribe(int signal) {
    wd_assert(signal >= 0 && signal < k_signals);
    wd_coroutine *co = wd_coroutine_current();
    if (co->signal_subscriptions == 0)
        return;
    internal__signal_state *state = internal__signals();
    wd_vec &list = state->subscribers[signal];
    size_t at = internal__find(list, co);
    if (at == WD_IX_END)
        return;
    wd_vec_erase(&list, at, 1);
    // Kept in step with list membership, since wd_signal_wait_any relies on this count to refuse a
    // wait without subscriptions.
    --co->signal_subscriptions;
    if (list.span.size == 0) {
        ev_signal_stop(wd_scheduler_current()->loop, &state->watchers[signal]);
        internal__mask(signal, SIG_BLOCK);
    }
}

// Earlier arrivals are taken before subscriptions are checked, so a count left pending can be
// returned even after unsubscribing. Parks at most once, unlike wd_signal_wait.
int wd_signal_wait_any(int *signal) {
    wd_coroutine *co = wd_coroutine_current();
    if (internal__take_lowest(co, signal))
        return 0;
    if (co->signal_subscriptions == 0)
        return 1;
    int woken = internal__park_for_signal(co);
    if (woken != 0)
        return woken;
    return internal__take_lowest(co, signal) ? 0 : 2;
}

int wd_signal_wait(int signal) {
    wd_assert(signal >= 0 && signal < k_signals);
    wd_coroutine *co = wd_coroutine_current();
    if (internal__take_pending(co, signal))
        return 0;
    if (internal__find(internal__signals()->subscribers[signal], co) == WD_IX_END)
        return 1;
    // Any subscribed signal ends the park. Waiting for 10 while 12 arrives leaves 12 counted for a
    // later wait and parks again.
    for (;;) {
        int woken = internal__park_for_signal(co);
        if (woken != 0)
            return woken;
        if (internal__take_pending(co, signal))
            return 0;
    }
}
