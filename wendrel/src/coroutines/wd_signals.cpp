// Per-thread signal subscriptions with per-coroutine pending counters.
//
// libev lets one signal be watched by one loop only, yet several pooler
// threads may subscribe to the same signal.  So the process has one handler
// per signal, installed while any thread subscribes; it counts the arrival
// in every thread that watches the signal and wakes that thread's loop with
// an ev_async (which may be sent from a signal handler).  Each thread then
// delivers to its own subscribers from its own loop.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>

#include "coroutines/wd_scheduler.hpp"
#include "utils/wd_assert.hpp"

namespace {

constexpr int k_signals = 32;
constexpr int k_thread_slots = 256;

struct internal__signal_state {
    bool initialised = false;
    int slot = -1;  // in g_threads while it has a subscription
    struct ev_loop *loop = nullptr;
    ev_async arrival;
    std::atomic<uint32_t> watched{0};          // signals with a subscriber here
    std::atomic<uint32_t> arrived[k_signals];  // counted by the handler
    wd_vec subscribers[k_signals];
};

thread_local internal__signal_state t_signals;

// Threads that watch at least one signal, read by the handler.
std::atomic<internal__signal_state *> g_threads[k_thread_slots];
// Handlers running now: a thread leaves its slot only when none is.
std::atomic<int> g_in_handler{0};

pthread_mutex_t g_install_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_watching_threads[k_signals];
struct sigaction g_previous_action[k_signals];

__attribute__((noinline)) internal__signal_state *internal__signals() { return &t_signals; }

void internal__handler(int signal) {
    int saved_errno = errno;
    g_in_handler.fetch_add(1);
    for (auto &slot : g_threads) {
        internal__signal_state *state = slot.load();
        if (state && (state->watched.load() & (1u << signal))) {
            state->arrived[signal].fetch_add(1);
            ev_async_send(state->loop, &state->arrival);
        }
    }
    g_in_handler.fetch_sub(1);
    errno = saved_errno;
}

void internal__deliver(internal__signal_state *state, int signal) {
    wd_vec &list = state->subscribers[signal];
    for (size_t i = 0; i < list.span.size; ++i) {
        auto *co = reinterpret_cast<wd_coroutine *>(list.span.ptr[i]);
        ++co->pending_signals[signal];
        co->signal_received = true;
        wd_coroutine_wakeup(co);
    }
}

void internal__arrival_cb(struct ev_loop *, ev_async *, int) {
    internal__signal_state *state = internal__signals();
    for (int signal = 0; signal < k_signals; ++signal)
        for (uint32_t n = state->arrived[signal].exchange(0); n > 0; --n)
            internal__deliver(state, signal);
}

void internal__mask(int signal, int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(how, &set, nullptr);
}

// Puts this thread where the handler finds it; false when every slot is taken.
bool internal__join(internal__signal_state *state) {
    if (state->slot >= 0)
        return true;
    for (int i = 0; i < k_thread_slots; ++i) {
        internal__signal_state *expected = nullptr;
        if (g_threads[i].compare_exchange_strong(expected, state)) {
            state->slot = i;
            state->loop = wd_scheduler_current()->loop;
            ev_async_init(&state->arrival, internal__arrival_cb);
            ev_async_start(state->loop, &state->arrival);
            return true;
        }
    }
    return false;
}

void internal__leave(internal__signal_state *state) {
    if (state->slot < 0)
        return;
    g_threads[state->slot].store(nullptr);
    // A handler that already read the slot may still send to the watcher.
    while (g_in_handler.load() != 0)
        sched_yield();
    ev_async_stop(state->loop, &state->arrival);
    state->slot = -1;
}

void internal__watch(internal__signal_state *state, int signal) {
    pthread_mutex_lock(&g_install_mutex);
    if (g_watching_threads[signal]++ == 0) {
        struct sigaction action = {};
        action.sa_handler = internal__handler;
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        sigaction(signal, &action, &g_previous_action[signal]);
    }
    pthread_mutex_unlock(&g_install_mutex);
    state->watched.fetch_or(1u << signal);
    internal__mask(signal, SIG_UNBLOCK);  // this thread now takes it
}

void internal__unwatch(internal__signal_state *state, int signal) {
    internal__mask(signal, SIG_BLOCK);
    state->watched.fetch_and(~(1u << signal));
    pthread_mutex_lock(&g_install_mutex);
    if (--g_watching_threads[signal] == 0)
        sigaction(signal, &g_previous_action[signal], nullptr);
    pthread_mutex_unlock(&g_install_mutex);
}

size_t internal__find(const wd_vec &list, wd_coroutine *co) {
    for (size_t i = 0; i < list.span.size; ++i)
        if (list.span.ptr[i] == reinterpret_cast<wd_item>(co))
            return i;
    return WD_IX_END;
}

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
    co->signal_received = false;
    wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
    wd_coroutine_yield();
    if (co->canceled.load())
        return 3;
    if (!co->signal_received)
        return 2;
    return 0;
}

}  // namespace

bool wd_signals_init() {
    internal__signal_state *state = internal__signals();
    if (state->initialised)
        return true;
    for (int i = 0; i < k_signals; ++i) {
        state->arrived[i].store(0);
        if (!wd_vec_init(&state->subscribers[i], 10)) {
            while (i-- > 0)
                wd_vec_deinit(&state->subscribers[i]);
            return false;
        }
    }
    state->initialised = true;
    return true;
}

void wd_signals_deinit() {
    internal__signal_state *state = internal__signals();
    if (!state->initialised)
        return;
    for (int i = 0; i < k_signals; ++i) {
        if (state->subscribers[i].span.size > 0)
            internal__unwatch(state, i);
        wd_vec_deinit(&state->subscribers[i]);
    }
    internal__leave(state);
    state->initialised = false;
}

int wd_signal_subscribe(int signal) {
    wd_assert(signal >= 0 && signal < k_signals);
    wd_coroutine *co = wd_coroutine_current();
    internal__signal_state *state = internal__signals();
    wd_vec &list = state->subscribers[signal];
    if (internal__find(list, co) != WD_IX_END)
        return 0;
    if (!internal__join(state))
        return 4;
    bool was_empty = list.span.size == 0;
    wd_span slot;
    if (!wd_vec_normalize_insert_pos(&list, WD_IX_END, 1, &slot))
        return 4;
    slot.ptr[0] = reinterpret_cast<wd_item>(co);
    if (was_empty)
        internal__watch(state, signal);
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
    --co->signal_subscriptions;
    if (list.span.size == 0)
        internal__unwatch(state, signal);
}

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
    for (;;) {
        int woken = internal__park_for_signal(co);
        if (woken != 0)
            return woken;
        if (internal__take_pending(co, signal))
            return 0;
    }
}
