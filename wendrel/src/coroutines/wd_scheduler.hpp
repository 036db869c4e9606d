// Per-thread scheduler: coroutines in per-state lists, switching, migration
// between threads, cross-thread wake-ups with sequence numbers, futex
// parking, cancellation, sleep and signals.
#pragma once

#include <atomic>
#include <ev.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "collections/wd_vector.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "collections/wd_list.hpp"

enum wd_coroutine_state : int {
    WD_COROUTINE_DETACHED = 0,
    WD_COROUTINE_IN_TRANSFER = 1,
    WD_COROUTINE_ACTIVE = 2,
    WD_COROUTINE_INACTIVE = 3,
    WD_COROUTINE_WAITING_IO = 4,
    WD_COROUTINE_WAITING_TIMER = 5,
    WD_COROUTINE_WAITING_FUTEX = 6,
    WD_COROUTINE_WAITING_FUTEX_CANCELLABLE = 7,
    WD_COROUTINE_WAITING_FUTEX_IN_WAKEUP = 8,
};

// Bits of the notification word.
enum : uint32_t {
    WD_NOTIFY_PASS = 1,     // a pass of the loop is pending
    WD_NOTIFY_WRITTEN = 2,  // the eventfd is written and not drained
    WD_NOTIFY_AGAIN = 4,    // written since the last spin check
};

constexpr uint32_t WD_SCHEDULER_MAX_SPIN = 1023;
constexpr uint64_t WD_WAKEUP_CANCEL = UINT64_MAX;

struct wd_scheduler {
    wd_coroutine *stub_coroutine;
    wd_coroutine *current;
    size_t coroutines_count;

    wd_list active;
    size_t active_coroutines_count;
    wd_list inactive;
    size_t inactive_coroutines_count;
    wd_list waiting;  // states 4 and 5
    size_t waiting_io_coroutines_count;

    // Filled by other threads under transfer_mutex.
    wd_list transfer;
    size_t transferred_count;
    // Set under transfer_mutex once the thread's loop has ended: nothing is
    // moved here any more (it would wait in `transfer` for ever).
    bool closed;
    pthread_mutex_t transfer_mutex;
    bool transfer_mutex_initialised;

    // Filled by other threads under wakeup_mutex.
    wd_list wakeup_requests;
    pthread_mutex_t wakeup_mutex;
    bool wakeup_mutex_initialised;

    // Futex states 6 to 8, under futex_mutex.
    wd_list futex_waiting;
    size_t futex_waiting_count;
    wd_list futex_woken;
    size_t futex_woken_count;
    pthread_mutex_t futex_mutex;
    bool futex_mutex_initialised;

    int eventfd;
    ev_io eventfd_watcher;
    std::atomic<uint32_t> notification;
    uint32_t spin_count;

    wd_list cache;  // finished coroutines, most recent first
    size_t cache_count;

    // Idle connections' watches this loop runs (wd_idle_watch); this
    // thread only.  Stopped all before the scheduler closes.
    wd_list idle_watches;

    struct ev_loop *loop;

    // The thread's own hold, and one for each of its coroutines away on an
    // invoke: such a coroutine comes back through this record (to find it
    // closed) after the thread may have been joined.
    std::atomic<int> holds;
};

wd_scheduler *wd_scheduler_new();
bool wd_scheduler_init(wd_scheduler *scheduler);
// Lets go of a hold; the last one frees the record, its loop and locks.
void wd_scheduler_release(wd_scheduler *scheduler);

// The calling thread's scheduler, or NULL on a thread that is not a pooler
// thread (out of line, like every thread-local access).
wd_scheduler *wd_scheduler_current();
void wd_scheduler_set_current(wd_scheduler *scheduler);

void wd_scheduler_set_state(wd_scheduler *scheduler, wd_coroutine *coroutine, int state);
void wd_scheduler_set_current_state(int state);
void wd_coroutine_yield();
void wd_coroutine_yield_notified();
void wd_coroutine_yield_with_action(void (*function)(wd_coroutine *, void *), void *argument);
// Yields when running in a coroutine, else gives the processor up briefly.
void wd_scheduler_yield_briefly();

void wd_scheduler_call(wd_scheduler *scheduler, wd_coroutine *coroutine);
void wd_scheduler_run_active(wd_scheduler *scheduler);
void wd_scheduler_switch_back(wd_scheduler *scheduler);
void wd_scheduler_switch_back_with_action(wd_scheduler *scheduler,
                                          void (*function)(wd_coroutine *, void *), void *argument);

// Moves the coroutine (the current one, or a detached one) to `target`'s
// thread.  False when `target` is closed: a detached coroutine stays
// detached, the current one goes on where it was.
bool wd_scheduler_transfer(wd_scheduler *target, wd_coroutine *coroutine);
// Runs handler(argument) on `target`'s thread and comes back; false, the
// handler not run, when `target` is closed.
bool wd_scheduler_invoke(wd_scheduler *target, void (*handler)(void *), void *argument);

void wd_scheduler_notify(wd_scheduler *scheduler);
bool wd_scheduler_take_notification(wd_scheduler *scheduler);
bool wd_scheduler_should_spin(wd_scheduler *scheduler);
void wd_scheduler_watch_eventfd(wd_scheduler *scheduler, bool on);
void wd_scheduler_eventfd_watcher_init(wd_scheduler *scheduler);

void wd_coroutine_wakeup_with_seqn(wd_coroutine *coroutine, uint64_t seqn);
void wd_coroutine_wakeup(wd_coroutine *coroutine);
uint64_t wd_wakeup_next_seqn();
void wd_coroutine_raise_request_seqn(uint64_t seqn);
void wd_scheduler_wakeup_with_seqn(wd_scheduler *scheduler, wd_coroutine *coroutine, uint64_t seqn);
void wd_scheduler_accept_wakeup_requests(wd_scheduler *scheduler);
// Returns how many coroutines arrived.
size_t wd_scheduler_accept_transfered_couroutines(wd_scheduler *scheduler);
// True, and the scheduler closed to transfers, when it holds no coroutine
// and none is on its way to it: its thread's loop may end.
bool wd_scheduler_close_if_idle(wd_scheduler *scheduler);
void wd_scheduler_accept_futex_wakeup_requests(wd_scheduler *scheduler);

struct wd_futex_bucket_lock;
void wd_scheduler_sleep_on_futex(wd_scheduler *scheduler, wd_coroutine *coroutine, bool cancellable,
                                 wd_futex_bucket_lock *bucket_mutex);
int wd_scheduler_wakeup_futex(wd_scheduler *scheduler, wd_coroutine *coroutine, bool cancel);
void wd_coroutine_wakeup_futex(wd_coroutine *coroutine);

void wd_scheduler_cancel_all();

bool wd_coroutine_sleep(double seconds);

// Signals 0 to 31, per thread.
int wd_signal_subscribe(int signal);
void wd_signal_unsubscribe(int signal);
int wd_signal_wait_any(int *signal);
int wd_signal_wait(int signal);
bool wd_signals_init();
void wd_signals_deinit();
