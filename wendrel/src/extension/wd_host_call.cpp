// Server calls on the native stack of the one thread allowed to make them.
// From a coroutine the call is handed to the scheduler as a deferred action:
// the coroutine yields, the action runs on the thread's own stack, and the
// coroutine (still ACTIVE) resumes at the next pass.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/elog.h"
#include "utils/memutils.h"
CRV_PG_END

#include <atomic>
#include <pthread.h>

#include "coroutines/wd_scheduler.hpp"
#include "extension/wd_host_call.hpp"
#include "utils/wd_assert.hpp"

namespace {

std::atomic<pthread_t> g_host_thread{};
std::atomic<bool> g_host_thread_set{false};
// The first thread's stack base, while the system thread holds the role.
pg_stack_base_t g_first_stack_base;

struct internal__call {
    void (*fn)(void *);
    void *argument;
    bool ok;
};

// Must run on the host thread's own stack.  Nothing with a destructor lives
// in this frame, so the longjmp of an error skips nothing.
void internal__run_guarded(internal__call *call) {
    MemoryContext context = CurrentMemoryContext;
    uint32 holdoff = InterruptHoldoffCount;
    call->ok = false;
    PG_TRY();
    {
        call->fn(call->argument);
        call->ok = true;
    }
    PG_CATCH();
    {
        // Report it and forget it: the pooler goes on with a status code.
        MemoryContextSwitchTo(context);
        InterruptHoldoffCount = holdoff;
        EmitErrorReport();
        FlushErrorState();
    }
    PG_END_TRY();
}

void internal__call_action(wd_coroutine *, void *argument) {
    internal__run_guarded(static_cast<internal__call *>(argument));
}

}  // namespace

void wd_host_thread_enter() {
    g_host_thread.store(pthread_self());
    g_host_thread_set.store(true);
}

void wd_host_thread_take_over() {
    wd_host_thread_enter();
    auto measure_here = [](wd_coroutine *, void *) { g_first_stack_base = set_stack_base(); };
    wd_scheduler *s = wd_scheduler_current();
    if (!s || s->current == s->stub_coroutine)
        measure_here(nullptr, nullptr);
    else
        wd_coroutine_yield_with_action(measure_here, nullptr);
}

void wd_host_thread_give_back() {
    wd_host_thread_enter();
    restore_stack_base(g_first_stack_base);
}

bool wd_host_thread_is_current() {
    return g_host_thread_set.load() && pthread_equal(g_host_thread.load(), pthread_self());
}

bool wd_host_call(void (*fn)(void *), void *argument) {
    wd_assert(wd_host_thread_is_current());
    internal__call call = {fn, argument, false};
    wd_scheduler *s = wd_scheduler_current();
    if (!s || s->current == s->stub_coroutine)
        internal__run_guarded(&call);
    else
        wd_coroutine_yield_with_action(internal__call_action, &call);
    return call.ok;
}

bool wd_host_call0(void (*fn)()) {
    return wd_host_call([](void *f) { reinterpret_cast<void (*)()>(f)(); },
                        reinterpret_cast<void *>(fn));
}
