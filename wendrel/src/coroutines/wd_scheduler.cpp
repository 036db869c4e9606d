// Scheduler: state lists, switching, migration, cross-thread notification,
// wake-ups with sequence numbers, futex parking and cancellation.
#include "coroutines/wd_scheduler.hpp"

#include <errno.h>
#include <new>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_idle_watch.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

namespace {

std::atomic<uint64_t> g_wakeup_counter{1};

// Locks in the constructor and unlocks at the end of the scope, early returns included. Copying is
// deleted because a copy would unlock the same mutex a second time.
class internal__lock {
public:
    explicit internal__lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~internal__lock() { pthread_mutex_unlock(m_); }
    internal__lock(const internal__lock &) = delete;
    internal__lock &operator=(const internal__lock &) = delete;

private:
    pthread_mutex_t *m_;
};

wd_coroutine *internal__from_link(wd_list *link) {
    return wd_container_of(link, wd_coroutine, list_link);
}

// Relies on the futex states 6, 7 and 8 being consecutive in wd_coroutine_state. Their lists are
// guarded by futex_mutex, so callers route them away from wd_scheduler_set_state, which panics on
// them.
bool internal__is_futex_state(int state) {
    return state >= WD_COROUTINE_WAITING_FUTEX && state <= WD_COROUTINE_WAITING_FUTEX_IN_WAKEUP;
}

// The list and count a plain state keeps its coroutines in.
void internal__list_of(wd_scheduler *s, int state, wd_list **list, size_t **count) {
    switch (state) {
    case WD_COROUTINE_ACTIVE:
        *list = &s->active;
        *count = &s->active_coroutines_count;
        return;
    case WD_COROUTINE_INACTIVE:
        *list = &s->inactive;
        *count = &s->inactive_coroutines_count;
        return;
    default:  // WAITING_IO and WAITING_TIMER share a list
        *list = &s->waiting;
        *count = &s->waiting_io_coroutines_count;
        return;
    }
}

void internal__eventfd_cb(struct ev_loop *, ev_io *watcher, int) {
    auto *s = static_cast<wd_scheduler *>(watcher->data);
    uint64_t value;
    for (;;) {
        if (read(s->eventfd, &value, sizeof value) >= 0 || errno == EAGAIN)
            break;
        if (errno != EINTR) {
            wd_log_error(
                "FATAL: failed to read data from eventfd while coroutine transfer notification");
            abort();
        }
    }
    // The word is cleared after the read. The other way round, a write landing in between would be
    // drained while WD_NOTIFY_WRITTEN stayed set, and later notifiers, seeing a word that is not
    // zero, would skip their write.
    s->spin_count = 0;
    // A sequentially consistent store: a full fence on this platform.
    s->notification.store(0);
}

struct internal__transfer_args {
    wd_scheduler *source;
    wd_scheduler *target;
    wd_coroutine *coroutine;
    bool detach;
    bool refused;  // the target was closed
};

// Queues the coroutine on `target` unless it is closed.
bool internal__queue_transfer(wd_scheduler *target, wd_coroutine *co) {
    // `closed` is tested under the lock that wd_scheduler_close_if_idle holds while setting it, so
    // nothing enters the list after the close. The order is transfer_mutex, then the coroutine's
    // mutex, as when arrivals are accepted.
    internal__lock transfer(&target->transfer_mutex);
    if (target->closed)
        return false;
    {
        internal__lock own(&co->mutex);
        co->state.store(WD_COROUTINE_IN_TRANSFER);
    }
    wd_list_push_back(&target->transfer, &co->list_link);
    ++target->transferred_count;
    wd_scheduler_notify(target);
    return true;
}

void internal__transfer_step(internal__transfer_args &args) {
    // Detaching comes first because it takes list_link off the source's active list and clears the
    // coroutine's scheduler; the same link then joins the target's transfer list. For a current
    // coroutine this runs on the loop's stack, with its context already saved.
    if (args.detach)
        wd_scheduler_set_state(args.source, args.coroutine, WD_COROUTINE_DETACHED);
    // Once queued, the coroutine may already run on the target thread: the
    // step writes nothing it reads after that.
    if (internal__queue_transfer(args.target, args.coroutine))
        return;
    args.refused = true;
    // The coroutine left its own thread, which runs this step and so is not
    // closed: it goes back there.
    if (args.detach && !internal__queue_transfer(args.source, args.coroutine))
        abort();
}

void internal__transfer_action(wd_coroutine *, void *argument) {
    internal__transfer_step(*static_cast<internal__transfer_args *>(argument));
}

void internal__unlock_action(wd_coroutine *, void *argument) {
    wd_futex_bucket_release(static_cast<wd_futex_bucket_lock *>(argument));
}

}  // namespace

wd_scheduler *wd_scheduler_new() {
    auto *s = static_cast<wd_scheduler *>(wd_calloc(sizeof(wd_scheduler)));
    if (!s)
        return nullptr;
    new (s) wd_scheduler();
    // -1 stands for no descriptor: 0 is a valid one, and wd_scheduler_release closes whatever is
    // not negative.
    s->eventfd = -1;
    s->holds.store(1);
    return s;
}

bool wd_scheduler_init(wd_scheduler *s) {
    wd_list *lists[] = {&s->active,      &s->inactive,        &s->waiting,
                        &s->transfer,    &s->wakeup_requests, &s->futex_waiting,
                        &s->futex_woken, &s->cache,           &s->idle_watches};
    for (wd_list *l : lists)
        wd_list_init(l);
    s->coroutines_count = s->active_coroutines_count = s->inactive_coroutines_count = 0;
    s->waiting_io_coroutines_count = s->transferred_count = 0;
    s->closed = false;
    s->futex_waiting_count = s->futex_woken_count = s->cache_count = 0;

    if (pthread_mutex_init(&s->wakeup_mutex, NULL) != 0)
        goto fail;
    s->wakeup_mutex_initialised = true;
    if (pthread_mutex_init(&s->futex_mutex, NULL) != 0)
        goto fail;
    s->futex_mutex_initialised = true;
    if (pthread_mutex_init(&s->transfer_mutex, NULL) != 0)
        goto fail;
    s->transfer_mutex_initialised = true;
    s->stub_coroutine = wd_coroutine_stub_new("!scheduler");
    if (!s->stub_coroutine)
        goto fail;
    s->current = s->stub_coroutine;
    s->loop = ev_loop_new(ev_recommended_backends() & EVBACKEND_EPOLL);
    if (!s->loop)
        goto fail;
    s->eventfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->eventfd < 0)
        goto fail;
    s->notification.store(0);
    s->spin_count = 0;
    return true;

// Reached with only some parts set up, so each is tested first. The eventfd is the last step that
// can fail and needs no undoing. Clearing stub_coroutine makes a later wd_scheduler_release skip
// the teardown already done here.
fail:
    // Undo in reverse order what was set up.
    if (s->loop) {
        ev_loop_destroy(s->loop);
        s->loop = nullptr;
    }
    if (s->stub_coroutine) {
        wd_coroutine_release(s->stub_coroutine);
        s->stub_coroutine = s->current = nullptr;
    }
    if (s->transfer_mutex_initialised)
        pthread_mutex_destroy(&s->transfer_mutex);
    if (s->futex_mutex_initialised)
        pthread_mutex_destroy(&s->futex_mutex);
    if (s->wakeup_mutex_initialised)
        pthread_mutex_destroy(&s->wakeup_mutex);
    s->transfer_mutex_initialised = s->futex_mutex_initialised = false;
    s->wakeup_mutex_initialised = false;
    return false;
}

void wd_scheduler_release(wd_scheduler *s) {
    // fetch_sub returns the count before the subtraction, so the caller that sees 1 frees the
    // record. With the thread's hold and one coroutine away on an invoke the count is 2: the first
    // release sees 2 and returns, the second sees 1 and goes on.
    if (!s || s->holds.fetch_sub(1) != 1)
        return;
    wd_assert(s->coroutines_count == 0);
    wd_assert(s->active_coroutines_count == 0);
    wd_assert(s->waiting_io_coroutines_count == 0);
    wd_assert(s->inactive_coroutines_count == 0);
    if (s->stub_coroutine) {  // initialised
        while (!wd_list_empty(&s->cache))
            wd_coroutine_release(
                wd_container_of(wd_list_pop_front(&s->cache), wd_coroutine, cached_list_link));
        if (s->eventfd >= 0)
            close(s->eventfd);
        ev_loop_destroy(s->loop);
        pthread_mutex_destroy(&s->transfer_mutex);
        pthread_mutex_destroy(&s->futex_mutex);
        pthread_mutex_destroy(&s->wakeup_mutex);
        wd_coroutine_release(s->stub_coroutine);
    }
    s->~wd_scheduler();
    wd_free(s);
}

// Moves a coroutine between the plain lists, attaching it to `s` when it leaves
// WD_COROUTINE_DETACHED and detaching it when it enters that state. These lists and their counts
// have no lock, so this must run on the thread of `s`. Transfers and futex parking change state by
// their own paths.
void wd_scheduler_set_state(wd_scheduler *s, wd_coroutine *co, int state) {
    int old = co->state.load();
    wd_assert(old == WD_COROUTINE_DETACHED || co->scheduler == s);
    wd_assert(wd_list_empty(&co->cached_list_link));
    // An unchanged state keeps the coroutine's place in its list and leaves the counts alone.
    if (old == state)
        return;

    wd_list *list;
    size_t *count;
    switch (old) {
    case WD_COROUTINE_DETACHED: {
        internal__lock own(&co->mutex);
        ++s->coroutines_count;
        co->scheduler = s;
        break;
    }
    case WD_COROUTINE_IN_TRANSFER: abort();
    case WD_COROUTINE_ACTIVE:
    case WD_COROUTINE_INACTIVE:
    case WD_COROUTINE_WAITING_IO:
    case WD_COROUTINE_WAITING_TIMER:
        internal__list_of(s, old, &list, &count);
        --*count;
        wd_list_pop(&co->list_link);
        break;
    default: wd_panic("wd_scheduler_set_state: it is forbidden for futex management");
    }

    switch (state) {
    case WD_COROUTINE_DETACHED: {
        {
            internal__lock own(&co->mutex);
            co->scheduler = nullptr;
            --s->coroutines_count;
        }
        // The queued request is dropped after the scheduler pointer was cleared. A waker holds the
        // coroutine's mutex while it queues, so from that point none can add a request here; in
        // the opposite order one could slip in and leave a detached coroutine linked to this
        // scheduler.
        internal__lock wakeups(&s->wakeup_mutex);
        if (!wd_list_empty(&co->wakeup_link))
            wd_list_pop(&co->wakeup_link);
        break;
    }
    case WD_COROUTINE_IN_TRANSFER:
        wd_panic(
            "wd_scheduler_set_state: cannot set WD_COROUTINE_IN_TRANSFER state with this method");
    case WD_COROUTINE_ACTIVE:
    case WD_COROUTINE_INACTIVE:
    case WD_COROUTINE_WAITING_IO:
    case WD_COROUTINE_WAITING_TIMER:
        internal__list_of(s, state, &list, &count);
        wd_list_push_back(list, &co->list_link);
        ++*count;
        break;
    default: wd_panic("wd_scheduler_set_state: it is forbidden for futex management");
    }
    // Stored last: until then a waker that finds no scheduler still reads the old state and
    // retries, and once it reads WD_COROUTINE_DETACHED it gives up.
    co->state.store(state);
}

void wd_scheduler_set_current_state(int state) {
    wd_scheduler *s = wd_scheduler_current();
    wd_scheduler_set_state(s, s->current, state);
}

// Runs the coroutine on its own stack and returns when it switches back. The assertion on
// `current` rules out nesting: a coroutine is started from the loop's stub context, which becomes
// its caller.
void wd_scheduler_call(wd_scheduler *s, wd_coroutine *co) {
    wd_assert(co->state.load() == WD_COROUTINE_ACTIVE);
    wd_assert(wd_list_empty(&co->cached_list_link));
    wd_assert(s->current == s->stub_coroutine);
    co->caller = s->current;
    s->current = co;
    wd_coro_switch(&co->caller->context, &co->context, &co->stack);
}

void wd_scheduler_switch_back(wd_scheduler *s) {
    wd_coroutine *co = s->current;
    s->current = co->caller;
    // After this call returns the coroutine may run on another thread: `s`
    // must not be used below.
    wd_coro_switch(&co->context, &co->caller->context, nullptr);
}

// Leaves the action in the coroutine for wd_scheduler_run_active, which runs it on the loop's
// stack after the switch. By then the context is saved, so the action may expose the coroutine to
// other threads.
void wd_scheduler_switch_back_with_action(wd_scheduler *s, void (*function)(wd_coroutine *, void *),
                                          void *argument) {
    s->current->deferred_action = function;
    s->current->deferred_argument = argument;
    wd_scheduler_switch_back(s);
}

void wd_scheduler_run_active(wd_scheduler *s) {
    wd_list *node = s->active.next;
    while (node != &s->active) {
        // Read before the call, as the coroutine may leave the active list while it runs or
        // through its action. If the last one makes another coroutine active, `next` is already
        // the list head and the newcomer waits for the next pass.
        wd_list *next = node->next;
        wd_coroutine *co = internal__from_link(node);
        wd_scheduler_call(s, co);
        if (co->deferred_action) {
            auto action = co->deferred_action;
            void *argument = co->deferred_argument;
            // Both fields are cleared before the action runs: a transfer action can hand the
            // coroutine to another thread, after which they are no longer this thread's to write.
            co->deferred_action = nullptr;
            co->deferred_argument = nullptr;
            action(co, argument);
        }
        node = next;
    }
}

void wd_coroutine_yield() {
    wd_scheduler *s = wd_scheduler_current();
    wd_assert(s != NULL && s->current != s->stub_coroutine);
    wd_scheduler_switch_back(s);
}

// A yielding coroutine stays in the active list, but that alone does not ask for another pass. The
// notification does, so the loop comes back to it instead of sleeping.
void wd_coroutine_yield_notified() {
    wd_scheduler_notify(wd_scheduler_current());
    wd_coroutine_yield();
}

void wd_coroutine_yield_with_action(void (*function)(wd_coroutine *, void *), void *argument) {
    wd_scheduler *s = wd_scheduler_current();
    wd_assert(s != NULL && s->current != s->stub_coroutine);
    wd_scheduler_switch_back_with_action(s, function, argument);
}

void wd_scheduler_yield_briefly() {
    wd_scheduler *s = wd_scheduler_current();
    if (s && s->current != s->stub_coroutine)
        wd_coroutine_yield_notified();
    else
        sched_yield();
}

bool wd_scheduler_transfer(wd_scheduler *target, wd_coroutine *co) {
    wd_assert(target != NULL && co != NULL);
    wd_scheduler *own = wd_scheduler_current();
    if (own && co == own->current) {
        if (target == own)
            return true;
        internal__transfer_args args = {own, target, co, true, false};
        // The step runs on this thread's stack once the coroutine has left.
        wd_scheduler_switch_back_with_action(own, internal__transfer_action, &args);
        return !args.refused;
    }
    {
        internal__lock own_lock(&co->mutex);
        // A coroutine other than the current one must be detached and without a scheduler. One
        // that is parked, active or in transfer still has its list_link in some list and cannot be
        // queued, so the call returns false for it too.
        if (co->state.load() != WD_COROUTINE_DETACHED || co->scheduler != nullptr)
            return false;
    }
    internal__transfer_args args = {nullptr, target, co, false, false};
    internal__transfer_step(args);
    return !args.refused;
}

// Must be called from a coroutine of a scheduler thread, since `home` is dereferenced when the
// target is another scheduler. The coroutine itself moves to the target, so the handler runs on
// the same stack, with its locals intact, but on a different thread.
bool wd_scheduler_invoke(wd_scheduler *target, void (*handler)(void *), void *argument) {
    wd_assert(target != NULL && handler != NULL);
    wd_scheduler *home = wd_scheduler_current();
    wd_coroutine *co = wd_coroutine_current();
    if (target == home) {
        handler(argument);
        return true;
    }
    // Taken before leaving: the home thread may end and drop its own hold meanwhile, and the
    // transfer back still has to lock transfer_mutex in this record.
    home->holds.fetch_add(1);
    if (!wd_scheduler_transfer(target, co)) {
        wd_scheduler_release(home);
        return false;
    }
    handler(argument);
    // A home thread that ended meanwhile (the pooler stopping): its stop
    // could not reach the coroutine here, so it is cancelled now and ends
    // where it is instead of running on under this thread.
    if (!wd_scheduler_transfer(home, co))
        co->canceled.store(true);
    // This may be the last hold, in which case home's loop, locks and cached coroutines are freed
    // here, possibly on the target's thread.
    wd_scheduler_release(home);
    return true;
}

void wd_scheduler_notify(wd_scheduler *s) {
    // A thread asking itself is awake: a pass is all it needs, and its loop
    // looks for a pending pass before it sleeps.  Its own eventfd would cost
    // a write, a wake of its next epoll_wait and a read to drain it, once
    // for most pooled transactions (a client's read side waking its write
    // side, a pool lock or session handed to a coroutine of the same thread).
    if (s == wd_scheduler_current()) {
        s->notification.fetch_or(WD_NOTIFY_PASS);
        return;
    }
    // A pending pass will pick up whatever the caller queued before this call, so repeated
    // notifications cost one load.
    if (s->notification.load() & WD_NOTIFY_PASS)
        return;
    // From 0 the word becomes 7 and the eventfd is written. After the loop takes the pass it is 6;
    // a further notification sets 7 again but sees the old 6 and writes nothing, as the descriptor
    // has not been drained.
    uint32_t old = s->notification.exchange(WD_NOTIFY_PASS | WD_NOTIFY_WRITTEN | WD_NOTIFY_AGAIN);
    if (old != 0)
        return;
    uint64_t one = 1;
    while (write(s->eventfd, &one, sizeof one) < 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)  // counter saturated: the loop is woken anyway
            return;
        wd_log_error("FATAL: failed to notify coroutine transfering");
        abort();
    }
}

bool wd_scheduler_take_notification(wd_scheduler *s) {
    // Reading and clearing the pass bit is one atomic step, so a notification that comes later
    // sets it afresh. The other two bits stay, as they describe the eventfd.
    return s->notification.fetch_and(~WD_NOTIFY_PASS) & WD_NOTIFY_PASS;
}

bool wd_scheduler_should_spin(wd_scheduler *s) {
    uint32_t word = s->notification.load();
    if (!(word & WD_NOTIFY_WRITTEN))
        return false;
    // Each call ages the word: 6 becomes 2, then 2 becomes 0, and at 0 the test above returns
    // false. One write thus allows two spins unless more notifications arrive.
    s->notification.store((word & WD_NOTIFY_AGAIN) ? (uint32_t)WD_NOTIFY_WRITTEN : 0u);
    ++s->spin_count;
    // The count is reset when the eventfd is drained. Without a drain, calls 1 to 1023 that get
    // this far return true and the 1024th returns false, which bounds the spinning.
    return s->spin_count <= WD_SCHEDULER_MAX_SPIN;
}

void wd_scheduler_watch_eventfd(wd_scheduler *s, bool on) {
    if (on)
        ev_io_start(s->loop, &s->eventfd_watcher);
    else
        ev_io_stop(s->loop, &s->eventfd_watcher);
}

// To be called after wd_scheduler_init has created the eventfd, whose number is copied into the
// watcher. The `data` pointer is how the callback finds its scheduler.
void wd_scheduler_eventfd_watcher_init(wd_scheduler *s) {
    ev_io_init(&s->eventfd_watcher, internal__eventfd_cb, s->eventfd, EV_READ);
    s->eventfd_watcher.data = s;
}

// fetch_add returns the old value, so with the counter starting at 1 the first number handed out
// is 2. Zero is thereby left to unconditional wake-ups.
uint64_t wd_wakeup_next_seqn() { return g_wakeup_counter.fetch_add(1) + 1; }

void wd_coroutine_raise_request_seqn(uint64_t seqn) {
    wd_coroutine *co = wd_coroutine_current();
    wd_assert(co != NULL);
    // The floor only rises. Requests numbered at or below it are stale: with a floor of 5, numbers
    // 4 and 5 are ignored and 6 wakes, while 0 passes regardless. It needs no lock because wakers
    // on other threads queue their number and leave the comparison to the coroutine's own thread.
    if (co->wakeup_floor < seqn)
        co->wakeup_floor = seqn;
}

void wd_scheduler_wakeup_with_seqn(wd_scheduler *s, wd_coroutine *co, uint64_t seqn) {
    {
        internal__lock wakeups(&s->wakeup_mutex);
        wd_assert(co->scheduler == s);
        wd_assert(co->state.load() != WD_COROUTINE_IN_TRANSFER);
        wd_assert(wd_list_empty(&co->cached_list_link));
        // One link per coroutine means at most one queued request. With 7 queued, a new 5 leaves
        // 7, a new 9 makes it 9, and a new 0 makes it 0, which later numbers do not replace.
        if (wd_list_empty(&co->wakeup_link)) {
            wd_list_push_back(&s->wakeup_requests, &co->wakeup_link);
            co->wakeup.request_seqn = seqn;
        } else if (co->wakeup.request_seqn != 0) {
            // Merge with the queued request: an unconditional one stays
            // unconditional, otherwise the larger number wins (a cancellation
            // is the largest).
            if (seqn == 0 || seqn > co->wakeup.request_seqn)
                co->wakeup.request_seqn = seqn;
        }
    }
    wd_scheduler_notify(s);
}

void wd_coroutine_wakeup_with_seqn(wd_coroutine *co, uint64_t seqn) {
    for (;;) {
        // Locked by hand because the mutex must be let go before yielding in the retry branch; the
        // thread completing the move needs it to set the scheduler.
        pthread_mutex_lock(&co->mutex);
        wd_scheduler *s = co->scheduler;
        if (!s) {
            int state = co->state.load();
            pthread_mutex_unlock(&co->mutex);
            if (state == WD_COROUTINE_DETACHED)
                return;
            // In transfer: let the move finish and look again.
            wd_scheduler_yield_briefly();
            continue;
        }
        if (s != wd_scheduler_current()) {
            // The mutex stays held while the request is queued, so the coroutine cannot detach
            // from `s` in between. This fixes the lock order: the coroutine's mutex, then
            // wakeup_mutex.
            wd_scheduler_wakeup_with_seqn(s, co, seqn);
            pthread_mutex_unlock(&co->mutex);
            return;
        }
        if (seqn != 0 && seqn <= co->wakeup_floor) {
            pthread_mutex_unlock(&co->mutex);
            return;
        }
        int state = co->state.load();
        // A coroutine parked on a futex is not made active by an ordinary wake-up: the request is
        // queued and waits until the futex wait is over. A cancellation tries to end the wait at
        // once.
        if (internal__is_futex_state(state)) {
            if (seqn == WD_WAKEUP_CANCEL)
                wd_scheduler_wakeup_futex(s, co, true);
            else
                wd_scheduler_wakeup_with_seqn(s, co, seqn);
        } else if (co->canceled.load() || state != WD_COROUTINE_WAITING_IO) {
            // With a scheduler set, the state is not WD_COROUTINE_DETACHED, so
            // wd_scheduler_set_state does not lock the coroutine's mutex again. An uncancelled
            // coroutine in WD_COROUTINE_WAITING_IO does not get here and stays parked.
            wd_scheduler_set_state(s, co, WD_COROUTINE_ACTIVE);
        }
        pthread_mutex_unlock(&co->mutex);
        return;
    }
}

void wd_coroutine_wakeup(wd_coroutine *co) { wd_coroutine_wakeup_with_seqn(co, 0); }

void wd_scheduler_accept_wakeup_requests(wd_scheduler *s) {
    internal__lock wakeups(&s->wakeup_mutex);
    wd_list *node = s->wakeup_requests.next;
    while (node != &s->wakeup_requests) {
        wd_list *next = node->next;
        wd_coroutine *co = wd_container_of(node, wd_coroutine, wakeup_link);
        int state = co->state.load();
        uint64_t seqn = co->wakeup.request_seqn;
        bool cancelled = co->canceled.load();
        // Requests are removed by default. Those for an uncancelled coroutine on a futex or in
        // WD_COROUTINE_WAITING_IO stay queued, to be looked at again on a later pass once its
        // state has changed.
        bool drop = true;
        if (state == WD_COROUTINE_DETACHED) {
            // nothing to wake
        } else if (seqn != 0 && seqn <= co->wakeup_floor) {
            // stale
        } else if (internal__is_futex_state(state)) {
            // The result is ignored: if the wait is not cancellable the coroutine stays parked and
            // the request is dropped, the canceled flag remaining set. Here futex_mutex is taken
            // inside wakeup_mutex.
            if (cancelled)
                wd_scheduler_wakeup_futex(s, co, true);
            else
                drop = false;
        } else if (state == WD_COROUTINE_WAITING_IO && !cancelled) {
            drop = false;
        } else {
            // A detached coroutine was sorted out above, so this call does not enter the branches
            // that lock the coroutine's mutex or wakeup_mutex, the latter being held already.
            wd_scheduler_set_state(s, co, WD_COROUTINE_ACTIVE);
        }
        if (drop)
            wd_list_pop(node);
        node = next;
    }
}

size_t wd_scheduler_accept_transfered_couroutines(wd_scheduler *s) {
    internal__lock transfer(&s->transfer_mutex);
    for (wd_list *node = s->transfer.next; node != &s->transfer; node = node->next) {
        wd_coroutine *co = internal__from_link(node);
        // State and scheduler change together under the coroutine's mutex, so a waker sees it
        // either in transfer without a scheduler or active with one.
        internal__lock own(&co->mutex);
        wd_assert(co->state.load() == WD_COROUTINE_IN_TRANSFER);
        co->state.store(WD_COROUTINE_ACTIVE);
        co->scheduler = s;
    }
    wd_list_move(&s->active, &s->transfer);
    size_t arrived = s->transferred_count;
    // The list is moved whole, so the counts rely on transferred_count matching its length: with 2
    // active and 3 arriving, active_coroutines_count becomes 5.
    s->coroutines_count += arrived;
    s->active_coroutines_count += arrived;
    s->transferred_count = 0;
    return arrived;
}

bool wd_scheduler_close_if_idle(wd_scheduler *s) {
    internal__lock transfer(&s->transfer_mutex);
    // Both tests are needed: a coroutine still in `transfer` is not in coroutines_count until it
    // is accepted. Holding transfer_mutex keeps a new one from arriving between the tests and the
    // close.
    if (s->coroutines_count != 0 || !wd_list_empty(&s->transfer))
        return false;
    // Before `closed` shows: a thread refused a move here (under this lock)
    // takes this loop's watches as stopped.
    wd_idle_watch_end_all(s);
    s->closed = true;
    return true;
}

// `co` must be the running coroutine, as the switch at the end leaves whichever is current, and
// the caller must hold the bucket lock. Wakers merely move it to futex_woken; its own thread makes
// it active later, so it cannot be resumed before its context is saved.
void wd_scheduler_sleep_on_futex(wd_scheduler *s, wd_coroutine *co, bool cancellable,
                                 wd_futex_bucket_lock *bucket_mutex) {
    {
        internal__lock futex(&s->futex_mutex);
        wd_assert(co->scheduler == s);
        wd_assert(co->state.load() == WD_COROUTINE_ACTIVE);
        wd_assert(!wd_list_empty(&co->list_link));
        wd_assert(wd_list_empty(&co->cached_list_link));
        wd_list_pop(&co->list_link);
        --s->active_coroutines_count;
        co->state.store(cancellable ? WD_COROUTINE_WAITING_FUTEX_CANCELLABLE
                                    : WD_COROUTINE_WAITING_FUTEX);
        wd_list_push_back(&s->futex_waiting, &co->list_link);
        ++s->futex_waiting_count;
    }
    // The bucket is released only after the switch, so no wake is lost
    // between the check of the word and the park.
    wd_scheduler_switch_back_with_action(s, internal__unlock_action, bucket_mutex);
}

// Returns 0 when the coroutine was moved to futex_woken, 1 when it is not parked or was woken
// already, and 2 when a cancellation meets a wait that is not cancellable. Of two racing wakers,
// futex_mutex lets just one get 0.
int wd_scheduler_wakeup_futex(wd_scheduler *s, wd_coroutine *co, bool cancel) {
    {
        internal__lock futex(&s->futex_mutex);
        int state = co->state.load();
        if (state == WD_COROUTINE_WAITING_FUTEX && cancel)
            return 2;
        if (state != WD_COROUTINE_WAITING_FUTEX && state != WD_COROUTINE_WAITING_FUTEX_CANCELLABLE)
            return 1;
        co->state.store(WD_COROUTINE_WAITING_FUTEX_IN_WAKEUP);
        wd_list_pop(&co->list_link);
        --s->futex_waiting_count;
        wd_list_push_back(&s->futex_woken, &co->list_link);
        ++s->futex_woken_count;
    }
    wd_scheduler_notify(s);
    return 0;
}

void wd_coroutine_wakeup_futex(wd_coroutine *co) {
    wd_scheduler_wakeup_futex(co->scheduler, co, false);
}

// Second half of a futex wake, for the scheduler's own thread: the active list has no lock, so
// wakers elsewhere leave coroutines in futex_woken and this step takes them over in one go.
void wd_scheduler_accept_futex_wakeup_requests(wd_scheduler *s) {
    internal__lock futex(&s->futex_mutex);
    for (wd_list *node = s->futex_woken.next; node != &s->futex_woken; node = node->next) {
        wd_coroutine *co = internal__from_link(node);
        wd_assert(co->state.load() == WD_COROUTINE_WAITING_FUTEX_IN_WAKEUP);
        wd_assert(co->scheduler == s);
        co->state.store(WD_COROUTINE_ACTIVE);
    }
    wd_list_move(&s->active, &s->futex_woken);
    s->active_coroutines_count += s->futex_woken_count;
    s->futex_woken_count = 0;
}

void wd_scheduler_cancel_all() {
    wd_scheduler *s = wd_scheduler_current();
    wd_assert(s != NULL);
    // Active coroutines are already due to run, so the flag alone is enough for them.
    for (wd_list *n = s->active.next; n != &s->active; n = n->next)
        internal__from_link(n)->canceled.store(true);
    wd_list *lists[] = {&s->waiting, &s->inactive};
    for (wd_list *list : lists) {
        // Making a coroutine active unlinks it from this list, so taking the head until the list
        // is empty visits them all without keeping a next pointer.
        while (!wd_list_empty(list)) {
            wd_coroutine *co = internal__from_link(list->next);
            co->canceled.store(true);
            wd_scheduler_set_state(s, co, WD_COROUTINE_ACTIVE);
        }
    }
    {
        internal__lock futex(&s->futex_mutex);
        wd_list *n = s->futex_waiting.next;
        while (n != &s->futex_waiting) {
            wd_list *next = n->next;
            wd_coroutine *co = internal__from_link(n);
            // The flag is set on waits that are not cancellable too; those stay parked until their
            // futex is woken and find it afterwards.
            co->canceled.store(true);
            if (co->state.load() == WD_COROUTINE_WAITING_FUTEX_CANCELLABLE) {
                // Done in place, not through wd_scheduler_wakeup_futex, which would lock
                // futex_mutex a second time.
                co->state.store(WD_COROUTINE_WAITING_FUTEX_IN_WAKEUP);
                wd_list_pop(n);
                --s->futex_waiting_count;
                wd_list_push_back(&s->futex_woken, n);
                ++s->futex_woken_count;
            }
            n = next;
        }
        // Woken but not yet active: a stop that came in the same pass as the
        // wake would otherwise miss it, and it would serve, park again and
        // keep its thread alive for ever.
        for (wd_list *w = s->futex_woken.next; w != &s->futex_woken; w = w->next)
            internal__from_link(w)->canceled.store(true);
    }
    {
        internal__lock transfer(&s->transfer_mutex);
        for (wd_list *n = s->transfer.next; n != &s->transfer; n = n->next)
            internal__from_link(n)->canceled.store(true);
    }
    // Asks for another pass, in which the coroutines moved to futex_woken and those still in
    // `transfer` can be taken in.
    wd_scheduler_notify(s);
}
