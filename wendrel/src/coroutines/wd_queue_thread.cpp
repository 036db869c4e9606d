// The served queue's thread: its start, its stop by a stop item or by the
// thread's own stop, and the queue's life around them.
#include "coroutines/wd_queue_thread.hpp"

#include "coroutines/wd_thread.hpp"

int wd_queue_push_call(wd_mpsc_queue *queue, wd_queue_call call, void *argument) {
    // The function pointer travels as the item's integer value; wd_queue_serve_calls casts it back
    // before the call.
    return wd_mpsc_queue_push(queue, reinterpret_cast<uint64_t>(call), argument);
}

void wd_queue_serve_calls(wd_mpsc_queue *queue) {
    auto run = [](const wd_mpsc_item &item) {
        reinterpret_cast<wd_queue_call>(item.value)(item.data);
        return true;
    };
    // `run` returns true for each item, so no call can end the serving: it lasts until the pop
    // fails.
    wd_queue_serve(queue, run, run);
}

bool wd_queue_thread_init(wd_queue_thread *served) {
    served->thread = nullptr;
    return wd_mpsc_queue_init(&served->queue) == WD_MPSC_OK;
}

bool wd_queue_thread_start(wd_queue_thread *served, const char *name, void (*main)(void *),
                           void *argument) {
    if (served->thread)
        return true;
    wd_mpsc_queue_reopen(&served->queue);
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = name;
    params.main_coroutine.main = main;
    params.main_coroutine.argument = argument;
    served->thread = wd_thread_new(&params);
    // Deinitialised whether or not the thread came up; on failure `thread` stays null, so a later
    // start tries again.
    wd_thread_params_deinit(&params);
    return served->thread != nullptr;
}

bool wd_queue_thread_stop(wd_queue_thread *served, const wd_mpsc_item *stop_item) {
    if (!served->thread)
        return true;
    if (!stop_item ||
        wd_mpsc_queue_push(&served->queue, stop_item->value, stop_item->data) != WD_MPSC_OK)
        wd_thread_stop(served->thread);
    // After a failed join `thread` stays set, so a start still reports it running and a stop can
    // be repeated.
    if (wd_thread_join(served->thread) != 0)
        return false;
    served->thread = nullptr;
    return true;
}

void wd_queue_thread_deinit(wd_queue_thread *served) {
    if (!served->queue.tail.load())
        return;  // never opened
    wd_mpsc_queue_close(&served->queue);
    wd_mpsc_item item;
    // Popped items are discarded: no call is run and their data is not released.
    while (wd_mpsc_queue_try_pop(&served->queue, &item)) {
    }
    wd_mpsc_queue_deinit(&served->queue);
}
