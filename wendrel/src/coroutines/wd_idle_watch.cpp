// Idle connections' watches: started and stopped only on the owning thread.
#include "coroutines/wd_idle_watch.hpp"

#include <string.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "utils/wd_assert.hpp"

namespace {

// On the owner's thread: the watcher stops, the owner lets go.  The release
// store comes last: a thread that then sees no owner may free the watch.
void internal__stop(wd_idle_watch *watch, wd_scheduler *owner) {
    ev_io_stop(owner->loop, &watch->watcher);
    wd_list_pop(&watch->link);
    watch->owner.store(nullptr, std::memory_order_release);
}

// Bytes or a hang-up on the idle descriptor: the watch ends here, and the
// next user, finding no watch, asks the kernel what came.
void internal__noted_cb(struct ev_loop *, ev_io *watcher, int) {
    auto *watch = static_cast<wd_idle_watch *>(watcher->data);
    internal__stop(watch, wd_scheduler_current());
}

void internal__stop_if_owned(void *argument) {
    auto *watch = static_cast<wd_idle_watch *>(argument);
    wd_scheduler *here = wd_scheduler_current();
    if (watch->owner.load(std::memory_order_acquire) == here)
        internal__stop(watch, here);
}

}  // namespace

void wd_idle_watch_init(wd_idle_watch *watch) {
    memset(&watch->watcher, 0, sizeof watch->watcher);
    watch->watcher.fd = -1;
    wd_list_init(&watch->link);
    watch->owner.store(nullptr);
    watch->since = 0;
}

void wd_idle_watch_begin(wd_idle_watch *watch, int descriptor) {
    wd_scheduler *here = wd_scheduler_current();
    if (here == nullptr || descriptor < 0)
        return;
    wd_scheduler *owner = watch->owner.load(std::memory_order_acquire);
    if (owner != nullptr && owner != here)
        return;
    if (owner == nullptr) {
        ev_io *watcher = &watch->watcher;
        // As for a wd_io's watchers: initialising tells the loop that the
        // descriptor may be a new one, which costs an epoll_ctl; the same
        // descriptor and direction keep their registration.
        if (watcher->fd == descriptor && (watcher->events & (EV_READ | EV_WRITE)) == EV_READ)
            ev_set_cb(watcher, internal__noted_cb);
        else
            ev_io_init(watcher, internal__noted_cb, descriptor, EV_READ);
        watcher->data = watch;
        ev_io_start(here->loop, watcher);
        wd_list_push_back(&here->idle_watches, &watch->link);
        watch->owner.store(here, std::memory_order_release);
    }
    // Started outside ev_run (coroutines run between the loop's passes), so
    // the next pass registers the descriptor before it gathers events and
    // counts one iteration more.
    watch->since = ev_iteration(here->loop);
}

bool wd_idle_watch_end_quiet(wd_idle_watch *watch) {
    wd_scheduler *here = wd_scheduler_current();
    if (here == nullptr || watch->owner.load(std::memory_order_acquire) != here)
        return false;
    bool gathered = ev_iteration(here->loop) != watch->since;
    internal__stop(watch, here);
    return gathered;
}

void wd_idle_watch_release(wd_idle_watch *watch) {
    wd_scheduler *owner = watch->owner.load(std::memory_order_acquire);
    if (owner == nullptr)
        return;
    wd_scheduler *here = wd_scheduler_current();
    if (owner == here) {
        internal__stop(watch, here);
        return;
    }
    // Only the owner may touch its loop.  An owner that closed meanwhile
    // stopped its watches before it closed (under its transfer lock, which
    // the refused move takes too), so nothing is left either way.
    wd_assert(here != nullptr && here->current != here->stub_coroutine);
    (void)wd_scheduler_invoke(owner, internal__stop_if_owned, watch);
    wd_assert(watch->owner.load(std::memory_order_acquire) == nullptr);
}

void wd_idle_watch_end_all(wd_scheduler *scheduler) {
    while (!wd_list_empty(&scheduler->idle_watches))
        internal__stop(wd_container_of(scheduler->idle_watches.next, wd_idle_watch, link),
                       scheduler);
}
