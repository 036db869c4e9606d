// Pooler threads: start handshake, the loop of passes over the scheduler and
// the event loop, stop, cancel and join.
#include "coroutines/wd_thread.hpp"

#include <initializer_list>
#include <new>
#include <sched.h>
#include <signal.h>
#include <string.h>

#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_random.hpp"
#include "utils/wd_string.hpp"

namespace {

thread_local wd_thread *t_thread = nullptr;

__attribute__((noinline)) void internal__set_current(wd_thread *thread) { t_thread = thread; }

void internal__fail(wd_thread *thread, const char *message) {
    thread->start_state.store(WD_THREAD_FAILED);
    wd_log_error("%s", message);
}

void internal__loop(wd_thread *thread) {
    wd_scheduler *s = thread->scheduler;
    bool stop_handled = false;
    for (;;) {
        if (wd_scheduler_close_if_idle(s))
            return;
        for (int pass = 1;; ++pass) {
            wd_coroutine_cache_trim();
            size_t arrived = wd_scheduler_accept_transfered_couroutines(s);
            wd_scheduler_accept_wakeup_requests(s);
            wd_scheduler_accept_futex_wakeup_requests(s);
            wd_scheduler_run_active(s);
            // Coroutines that just ended may have filled the cache past its
            // bound, and the loop may now sleep until the next client.
            wd_coroutine_cache_trim();
            if (thread->cancel_requested.load()) {
                wd_scheduler_cancel_all();
                // The main coroutine keeps running: only its waits end.
                // Once it has ended its record may serve another coroutine,
                // which stays cancelled; one that moved away was not
                // cancelled here.
                wd_coroutine *main = thread->main_coroutine.load();
                if (main && main->scheduler == s)
                    main->canceled.store(false);
                thread->cancel_requested.store(false);
            }
            // A coroutine moved here after the stop's cancel (another thread
            // may still hand work over) is cancelled too: the thread ends
            // only once it holds none.
            if (thread->stop_requested.load() && (!stop_handled || arrived > 0)) {
                wd_scheduler_cancel_all();
                stop_handled = true;
            }
            if (pass >= WD_THREAD_MAX_PASSES || !wd_scheduler_take_notification(s))
                break;
        }
        if (wd_scheduler_close_if_idle(s))
            return;
        // A pass the thread asked of itself writes no eventfd: it must not
        // sleep over it (other threads skip their write while it is pending).
        bool pass_pending = (s->notification.load() & WD_NOTIFY_PASS) != 0;
        // The eventfd stays watched busy or idle: a watcher switched off
        // and on between passes makes libev ask the kernel again each time
        // (an EEXIST epoll_ctl, and a removal when it fires while off).
        if (!wd_list_empty(&s->active) || pass_pending || wd_scheduler_should_spin(s))
            ev_run(s->loop, EVRUN_NOWAIT);
        else
            ev_run(s->loop, EVRUN_ONCE);
    }
}

void internal__run(wd_thread *thread);

void *wd_thread_main(void *argument) {
    auto *thread = static_cast<wd_thread *>(argument);
    internal__run(thread);
    thread->ended.store(true);
    return nullptr;
}

void internal__run(wd_thread *thread) {
    // Named by the thread itself before it runs anything: named by its
    // creator after the start, it could run a while under the process's name.
    char os_name[16];
    memset(os_name, 0, sizeof os_name);
    if (thread->params.name)
        strncpy(os_name, thread->params.name, 15);
    pthread_setname_np(pthread_self(), os_name);
    internal__set_current(thread);
    wd_thread_set_current_number(thread->number);
    wd_rand_thread_init();
    wd_log_verbose("thread '%s' started", thread->params.name);

    if (!wd_signals_init()) {
        internal__fail(thread, "failed to initialize coroutine signals");
        return;
    }
    if (!wd_scheduler_init(thread->scheduler)) {
        wd_signals_deinit();
        internal__fail(thread, "failed to initialize coroutine scheduler");
        return;
    }
    wd_scheduler_set_current(thread->scheduler);

    // The thread record keeps ownership of the name and the argument.
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    const char *name = thread->params.main_coroutine.name;
    params.name = name && *name ? name : "main";
    params.main = thread->params.main_coroutine.main;
    params.argument = thread->params.main_coroutine.argument;
    params.argument_size = thread->params.main_coroutine.argument_size;
    params.stack_size = thread->params.main_coroutine.stack_size;
    wd_coroutine *main = wd_coroutine_new(&params);
    if (!main) {
        wd_signals_deinit();
        internal__fail(thread, "failed to create main thread coroutine");
        return;
    }
    thread->main_coroutine.store(main);
    main->main_of = &thread->main_coroutine;  // it runs only once the loop starts
    // Sequentially consistent: everything above is visible to the creator.
    thread->start_state.store(WD_THREAD_STARTED);

    wd_scheduler_eventfd_watcher_init(thread->scheduler);
    wd_scheduler_watch_eventfd(thread->scheduler, true);
    internal__loop(thread);
    wd_scheduler_watch_eventfd(thread->scheduler, false);
    wd_signals_deinit();
    wd_log_verbose("thread '%s' finished", thread->params.name);
    wd_scheduler_set_current(nullptr);
    return;
}

}  // namespace

wd_thread *wd_thread_current() { return t_thread; }

void wd_thread_params_init(wd_thread_params *params) {
    params->name = "";
    params->name_ownership = WD_OWNERSHIP_NONE;
    wd_coroutine_params_init(&params->main_coroutine);
}

void wd_thread_params_deinit(wd_thread_params *params) {
    wd_owned_name_release(&params->name, &params->name_ownership);
    wd_coroutine_params_deinit(&params->main_coroutine);
}

bool wd_thread_params_copy(wd_thread_params *destination, wd_thread_params *source) {
    wd_thread_params_deinit(destination);
    if (!wd_coroutine_params_copy(&destination->main_coroutine, &source->main_coroutine)) {
        wd_thread_params_deinit(destination);
        return false;
    }
    if (!wd_owned_name_transfer(&destination->name, &destination->name_ownership, source->name,
                                &source->name_ownership)) {
        wd_thread_params_deinit(destination);
        return false;
    }
    return true;
}

wd_thread *wd_thread_new(wd_thread_params *params) {
    wd_assert(params != NULL && params->name != NULL && params->main_coroutine.main != NULL);
    auto *thread = static_cast<wd_thread *>(wd_calloc(sizeof(wd_thread)));
    if (!thread)
        return nullptr;
    new (thread) wd_thread();
    thread->start_state.store(WD_THREAD_STARTING);
    wd_thread_params_init(&thread->params);
    if (!wd_thread_params_copy(&thread->params, params)) {
        wd_thread_params_deinit(&thread->params);
        wd_free(thread);
        return nullptr;
    }
    thread->number = wd_coroutines_next_thread_number();
    thread->scheduler = wd_scheduler_new();
    if (!thread->scheduler) {
        wd_thread_params_deinit(&thread->params);
        wd_free(thread);
        return nullptr;
    }
    // Pooler threads start with asynchronous signals blocked: the server's
    // handlers belong to the worker's first thread, and a pooler thread takes
    // a signal only after subscribing to it.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&blocked, sync);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int created = pthread_create(&thread->handle, NULL, wd_thread_main, thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        wd_scheduler_release(thread->scheduler);
        wd_thread_params_deinit(&thread->params);
        wd_free(thread);
        return nullptr;
    }
    int state;
    do {
        sched_yield();
        state = thread->start_state.load();
    } while (state == WD_THREAD_STARTING);
    if (state == WD_THREAD_FAILED) {
        // The thread has ended by itself; collect it and release its record.
        pthread_join(thread->handle, nullptr);
        wd_scheduler_release(thread->scheduler);
        wd_thread_params_deinit(&thread->params);
        wd_free(thread);
        return nullptr;
    }
    return thread;
}

void wd_thread_stop(wd_thread *thread) {
    thread->stop_requested.store(true);
    wd_scheduler_notify(thread->scheduler);
}

void wd_thread_cancel(wd_thread *thread) {
    thread->cancel_requested.store(true);
    wd_scheduler_notify(thread->scheduler);
}

int wd_thread_join(wd_thread *thread) {
    // Joined from a coroutine, the caller's thread keeps running its other
    // coroutines until the joined thread has ended: the joined thread may
    // wait for one of them (a lock it holds across a wait, a wake-up it
    // must pass on), and a blocking join would then wait for ever.
    wd_scheduler *own = wd_scheduler_current();
    if (own && own->current && own->current != own->stub_coroutine)
        while (!thread->ended.load())
            if (!wd_coroutine_sleep(0.001))
                wd_coroutine_yield_notified();
    int rc = pthread_join(thread->handle, nullptr);
    if (rc != 0)
        return rc;
    wd_scheduler_release(thread->scheduler);
    wd_thread_params_deinit(&thread->params);
    thread->~wd_thread();
    wd_free(thread);
    return 0;
}
