// A queue served by one coroutine, and the pooler thread whose main coroutine
// serves it.  Pushers on any thread hand items over; the serving coroutine
// takes them in order until it is stopped, then closes the queue so that
// later pushes fail and still serves what got in before: a pusher that waits
// for its item's answer is never left waiting.
#pragma once

#include "coroutines/wd_mpsc_queue.hpp"

struct wd_thread;

// Serves the queue on the calling coroutine: serve(item) for each item until
// the pop fails (the coroutine is cancelled, as a stopping thread's are) or
// serve returns false (a stop item); then closes the queue and hands each
// item still in it to leftover(item).
template <typename Serve, typename Leftover>
void wd_queue_serve(wd_mpsc_queue *queue, Serve &&serve, Leftover &&leftover) {
    wd_mpsc_item item;
    while (wd_mpsc_queue_pop(queue, &item) == WD_MPSC_OK)
        if (!serve(item))
            break;
    wd_mpsc_queue_close(queue);
    while (wd_mpsc_queue_try_pop(queue, &item))
        leftover(item);
}

// Items that are calls: the function in the value, its argument in the data.
using wd_queue_call = void (*)(void *argument);
int wd_queue_push_call(wd_mpsc_queue *queue, wd_queue_call call, void *argument);
// Runs every call, those left at the close as well.
void wd_queue_serve_calls(wd_mpsc_queue *queue);

struct wd_queue_thread {
    wd_thread *thread;  // NULL while not running
    wd_mpsc_queue queue;
};

// Opens the queue: pushes are taken from now on, before the thread starts.
bool wd_queue_thread_init(wd_queue_thread *served);
// Starts the thread `name` whose main coroutine runs main(argument), which
// is to serve the queue; true also when it runs already.  A queue that an
// earlier run closed takes pushes again (the caller keeps pushes that must
// not reach the new run away until then).
bool wd_queue_thread_start(wd_queue_thread *served, const char *name, void (*main)(void *),
                           void *argument);
// Ends the thread and waits for it.  With a stop item, that item is pushed
// so that what was queued before it is served first; without one (or when
// the queue is closed already) the thread is stopped, which ends the serving
// at its next pop.  True when it was not running or has been joined.
bool wd_queue_thread_stop(wd_queue_thread *served, const wd_mpsc_item *stop_item = nullptr);
// Closes the queue, drops what is left in it and frees it; after the stop.
void wd_queue_thread_deinit(wd_queue_thread *served);
