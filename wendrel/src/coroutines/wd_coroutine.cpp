// Coroutine records: parameters, creation (fresh or from the cache), the
// entry that runs `main`, cancellation flags and the cache trim.
#include "coroutines/wd_coroutine.hpp"

#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>

#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"
#include "utils/wd_time.hpp"

namespace {

// Creates, runs, recycles and frees coroutine records. wd_coroutine_new takes a record from the
// current scheduler's cache or allocates one, gives it parameters, a stack and a parked context,
// and activates it unless it is to stay detached. The first real switch to it enters
// internal__entry, which runs main, puts the record in the cache of the scheduler it ends on and
// switches to the caller. wd_coroutine_cache_trim later frees cached records. The counters that
// number coroutines and threads are shared by all schedulers, so wd_coroutines_init must run
// before either is numbered.
struct wd_coroutine_counters {
    std::atomic<uint64_t> next_coroutine_id;
    std::atomic<uint32_t> next_thread_number;
};

// Null before wd_coroutines_init and after wd_coroutines_deinit; taking a number in that state
// trips an assertion.
std::atomic<wd_coroutine_counters *> g_counters{nullptr};

void internal__entry(void *argument) {
    auto *coroutine = static_cast<wd_coroutine *>(argument);
    coroutine->params.main(coroutine->params.argument);
    // The slot must stop pointing here before the record is cached, since the next creation may
    // reuse it for another coroutine.
    if (coroutine->main_of) {
        coroutine->main_of->store(nullptr);
        coroutine->main_of = nullptr;
    }
    coroutine->time = wd_time_now();
    // The coroutine may have moved: this is the scheduler it ends on.
    wd_scheduler *scheduler = wd_scheduler_current();
    wd_scheduler_set_state(scheduler, coroutine, WD_COROUTINE_DETACHED);
    // The newest record goes to the front, where wd_coroutine_new takes its next one, so the back
    // holds the one idle longest. The coroutine still runs on its own stack at this point, so
    // nothing that takes records from the cache may run before the switch below.
    wd_list_push_front(&scheduler->cache, &coroutine->cached_list_link);
    ++scheduler->cache_count;
    scheduler->current = coroutine->caller;
    // The final true says these frames are never resumed, which lets AddressSanitizer drop its
    // fake stack for them.
    wd_coro_switch(&coroutine->context, &coroutine->caller->context, nullptr, true);
    abort();  // a finished coroutine is only ever restarted from the top
}

void internal__links_init(wd_coroutine *coroutine) {
    wd_list_init(&coroutine->list_link);
    wd_list_init(&coroutine->cached_list_link);
    wd_list_init(&coroutine->wakeup_link);
}

// Resets what a reused record carries over from its previous life.
void internal__reset(wd_coroutine *coroutine) {
    wd_coroutine_params_deinit(&coroutine->params);
    coroutine->id = 0;
    coroutine->main_of = nullptr;
    coroutine->canceled.store(false);
    coroutine->error_code = 0;
    coroutine->wait_result = WD_WAIT_EVENT;
    coroutine->caller = nullptr;
    coroutine->scheduler = nullptr;
    coroutine->deferred_action = nullptr;
    coroutine->deferred_argument = nullptr;
    coroutine->wakeup.request_seqn = 0;
    coroutine->wakeup_floor = 0;
    coroutine->signal_subscriptions = 0;
    memset(coroutine->pending_signals, 0, sizeof coroutine->pending_signals);
    coroutine->signal_received = false;
}

// On false the caller releases the record, so each step leaves it in a state wd_coroutine_release
// can handle: a freed stack has a null base, and mutex_initialised is set after the mutex exists.
bool internal__context_init(wd_coroutine *coroutine, wd_coroutine_params *params, bool reused) {
    if (!reused) {
        coroutine->wait_result = WD_WAIT_EVENT;
        if (!wd_coro_stack_alloc(&coroutine->stack, params->stack_size))
            return false;
    } else {
        internal__reset(coroutine);
        // The reset released the old name and argument but left stack_size alone, so this compares
        // with the size from the previous life and keeps the mapping when they are equal.
        if (coroutine->params.stack_size != params->stack_size) {
            wd_coro_stack_free(&coroutine->stack);
            if (!wd_coro_stack_alloc(&coroutine->stack, params->stack_size))
                return false;
        }
    }
    // The params are the caller's; an owned item moves, a copy is duplicated.
    if (!wd_coroutine_params_copy(&coroutine->params, params))
        return false;
    wd_coroutine *creator = wd_coroutine_current();
    wd_coro_create(&coroutine->context, internal__entry, coroutine, coroutine->stack.base,
                   coroutine->stack.size,
                   creator && creator->stack.base ? &creator->stack : nullptr);
    // The record stays detached until wd_coroutine_new activates it.
    coroutine->state.store(WD_COROUTINE_DETACHED);
    internal__links_init(coroutine);
    // The mutex survives in the cache along with the record, so a reused one must not initialise
    // it again.
    if (!reused) {
        if (pthread_mutex_init(&coroutine->mutex, NULL) != 0)
            return false;
        coroutine->mutex_initialised = true;
    }
    coroutine->time = wd_time_now();
    return true;
}

}  // namespace

void wd_coroutine_params_init(wd_coroutine_params *params) {
    *params = wd_coroutine_params{
        "",   WD_OWNERSHIP_NONE, nullptr, nullptr, 0, WD_OWNERSHIP_NONE, WD_COROUTINE_DEFAULT_STACK,
        false};
}

// A borrowed name is left alone because it is not ours to free. After a release the mark is back
// to none, so a second call does nothing.
void wd_owned_name_release(const char **name, uint32_t *ownership) {
    if (*ownership == WD_OWNERSHIP_OWNED || *ownership == WD_OWNERSHIP_COPY) {
        wd_free(const_cast<char *>(*name));
        *name = "";
        *ownership = WD_OWNERSHIP_NONE;
    }
}

// A copy mark duplicates the string and leaves the source as it was, so the same parameters can
// serve again. An owned string moves: the source's mark drops to none and just the destination
// frees it. A borrowed string is shared and must outlive the destination. If the duplicate fails,
// the destination is not written.
bool wd_owned_name_transfer(const char **destination, uint32_t *destination_ownership,
                            const char *source, uint32_t *source_ownership) {
    if (*source_ownership == WD_OWNERSHIP_COPY) {
        char *name = wd_strdup(source ? source : "");
        if (!name)
            return false;
        *destination = name;
        *destination_ownership = WD_OWNERSHIP_OWNED;
    } else {
        *destination = source;
        *destination_ownership = *source_ownership;
        *source_ownership = WD_OWNERSHIP_NONE;
    }
    return true;
}

void wd_coroutine_params_deinit(wd_coroutine_params *params) {
    wd_owned_name_release(&params->name, &params->name_ownership);
    if (params->argument_ownership == WD_OWNERSHIP_OWNED ||
        params->argument_ownership == WD_OWNERSHIP_COPY) {
        wd_free(params->argument);
        params->argument = nullptr;
        params->argument_size = 0;
        params->argument_ownership = WD_OWNERSHIP_NONE;
    }
}

bool wd_coroutine_params_copy(wd_coroutine_params *destination, wd_coroutine_params *source) {
    wd_coroutine_params_deinit(destination);
    if (!wd_owned_name_transfer(&destination->name, &destination->name_ownership, source->name,
                                &source->name_ownership)) {
        wd_coroutine_params_deinit(destination);
        return false;
    }
    if (source->argument_ownership == WD_OWNERSHIP_COPY) {
        // An empty argument becomes null without an allocation, so null counts as a failure just
        // when the size is not 0.
        void *argument = source->argument_size ? wd_malloc(source->argument_size) : nullptr;
        if (source->argument_size && !argument) {
            wd_coroutine_params_deinit(destination);
            return false;
        }
        if (argument)
            memcpy(argument, source->argument, source->argument_size);
        destination->argument = argument;
        destination->argument_size = source->argument_size;
        destination->argument_ownership = WD_OWNERSHIP_OWNED;
    } else {
        destination->argument = source->argument;
        destination->argument_size = source->argument_size;
        destination->argument_ownership = source->argument_ownership;
        source->argument_ownership = WD_OWNERSHIP_NONE;
    }
    destination->main = source->main;
    destination->stack_size = source->stack_size;
    destination->detached = source->detached;
    return true;
}

bool wd_coroutines_init() {
    // A repeated call keeps the existing counters, so numbering goes on instead of starting over.
    if (g_counters.load())
        return true;
    auto *counters = static_cast<wd_coroutine_counters *>(wd_calloc(sizeof(wd_coroutine_counters)));
    if (!counters)
        return false;
    new (counters) wd_coroutine_counters();
    g_counters.store(counters);
    return true;
}

void wd_coroutines_deinit() { wd_free(g_counters.exchange(nullptr)); }

uint32_t wd_coroutines_next_thread_number() {
    wd_coroutine_counters *counters = g_counters.load();
    wd_assert(counters != NULL);
    return counters->next_thread_number.fetch_add(1) + 1;
}

// Also takes half-built records, hence the mutex check. The stack is unmapped here, so the
// coroutine being released must not be the one running.
void wd_coroutine_release(wd_coroutine *coroutine) {
    wd_coroutine_params_deinit(&coroutine->params);
    if (coroutine->mutex_initialised)
        pthread_mutex_destroy(&coroutine->mutex);
    wd_coro_stack_free(&coroutine->stack);
    wd_coro_context_release(&coroutine->context);
    coroutine->~wd_coroutine();
    wd_free(coroutine);
}

static wd_coroutine *internal__alloc_record() {
    auto *coroutine = static_cast<wd_coroutine *>(wd_calloc(sizeof(wd_coroutine)));
    if (!coroutine)
        return nullptr;
    new (coroutine) wd_coroutine();
    internal__links_init(coroutine);
    wd_coroutine_params_init(&coroutine->params);
    return coroutine;
}

// The stub stands for code running on a thread's own stack, so it gets no mapping and its stack
// base stays null. The name is borrowed and must outlive the stub.
wd_coroutine *wd_coroutine_stub_new(const char *name) {
    wd_coroutine *stub = internal__alloc_record();
    if (!stub)
        return nullptr;
    stub->params.name = name;
    stub->wait_result = WD_WAIT_EVENT;
    if (pthread_mutex_init(&stub->mutex, NULL) != 0) {
        wd_free(stub);
        return nullptr;
    }
    stub->mutex_initialised = true;
    // The stub's context is filled by the first switch away from the thread.
    wd_coro_create(&stub->context, nullptr, nullptr, nullptr, 0);
    return stub;
}

wd_coroutine *wd_coroutine_new(wd_coroutine_params *params) {
    wd_scheduler *scheduler = wd_scheduler_current();
    wd_assert(scheduler != NULL);
    wd_thread *thread = wd_thread_current();
    if (thread && thread->stop_requested.load())
        return nullptr;

    wd_coroutine *coroutine;
    bool reused = !wd_list_empty(&scheduler->cache);
    if (reused) {
        coroutine =
            wd_container_of(wd_list_pop_front(&scheduler->cache), wd_coroutine, cached_list_link);
        --scheduler->cache_count;
    } else {
        coroutine = internal__alloc_record();
        if (!coroutine)
            return nullptr;
    }
    // A reused record has already left the cache list and its count, so it can be released just
    // like a fresh one.
    if (!internal__context_init(coroutine, params, reused)) {
        wd_coroutine_release(coroutine);
        return nullptr;
    }
    wd_coroutine_counters *counters = g_counters.load();
    wd_assert(counters != NULL);
    // The first coroutine gets 1; 0 is what internal__reset leaves in a record that has no number
    // yet.
    coroutine->id = counters->next_coroutine_id.fetch_add(1) + 1;
    if (!params->detached)
        wd_scheduler_set_state(scheduler, coroutine, WD_COROUTINE_ACTIVE);
    return coroutine;
}

// The record is not unlinked from any list, so one that sits in a scheduler's cache must be popped
// first, as wd_coroutine_cache_trim does. The assertion cannot tell, because cached records are
// detached too.
void wd_coroutine_delete(wd_coroutine *coroutine) {
    wd_assert(coroutine->state.load() == WD_COROUTINE_DETACHED);
    wd_coroutine_release(coroutine);
}

// Sets the flag without a wakeup: a sleeping coroutine notices it when something else resumes it.
void wd_coroutine_mark_canceled(wd_coroutine *coroutine) { coroutine->canceled.store(true); }

bool wd_coroutine_is_canceled() {
    wd_coroutine *coroutine = wd_coroutine_current();
    wd_assert(coroutine != NULL);
    return coroutine->canceled.load();
}

void wd_coroutine_cancel(wd_coroutine *coroutine) {
    // The flag goes first so that the coroutine finds itself cancelled when the wakeup resumes it.
    coroutine->canceled.store(true);
    wd_coroutine_wakeup_with_seqn(coroutine, WD_WAKEUP_CANCEL);
}

int wd_coroutine_wait_result() {
    wd_coroutine *coroutine = wd_coroutine_current();
    wd_assert(coroutine != NULL);
    return coroutine->wait_result;
}

void wd_coroutine_set_wait_result(int value) {
    wd_coroutine *coroutine = wd_coroutine_current();
    wd_assert(coroutine != NULL);
    coroutine->wait_result = value;
}

void wd_coroutine_cache_trim() {
    wd_scheduler *scheduler = wd_scheduler_current();
    wd_assert(scheduler != NULL);
    double now = wd_time_now();
    while (!wd_list_empty(&scheduler->cache)) {
        wd_coroutine *coroutine =
            wd_container_of(wd_list_back(&scheduler->cache), wd_coroutine, cached_list_link);
        // A record goes if the cache is over its limit, however fresh it is, or if it has been
        // idle long enough. Records are cached newest first, so once the back one may stay, those
        // in front of it may too.
        if (scheduler->cache_count <= WD_COROUTINE_CACHE_LIMIT &&
            now - coroutine->time < WD_COROUTINE_CACHE_IDLE)
            break;
        // Unlink before the release, which frees the memory the link lives in.
        wd_list_pop(&coroutine->cached_list_link);
        --scheduler->cache_count;
        wd_coroutine_release(coroutine);
    }
}
