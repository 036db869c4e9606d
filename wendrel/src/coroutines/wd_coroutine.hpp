// Stackful coroutines: creation parameters, the coroutine record, the cache
// of finished coroutines, the coroutine-local error number, the cancelled
// flag and the result of the last wait.
#pragma once

#include <atomic>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "coroutines/wd_coro_context.hpp"
#include "utils/wd_current.hpp"
#include "collections/wd_list.hpp"

struct wd_scheduler;

// Ownership of a name or argument handed to the runtime.
enum : uint32_t {
    WD_OWNERSHIP_NONE = 0,   // borrowed, never freed by the runtime
    WD_OWNERSHIP_OWNED = 1,  // freed when the parameters are deinitialised
    WD_OWNERSHIP_COPY = 2,   // the copy operation duplicates it
};

// A name held under one of the ownerships above, shared by coroutine and
// thread parameters. Release frees an owned name and leaves "" borrowed.
void wd_owned_name_release(const char **name, uint32_t *ownership);
// Hands `source` to `destination`: duplicated for WD_OWNERSHIP_COPY,
// otherwise moved with its ownership. False when out of memory.
bool wd_owned_name_transfer(const char **destination, uint32_t *destination_ownership,
                            const char *source, uint32_t *source_ownership);

// Results of the last wait of a coroutine.
enum : int {
    WD_WAIT_CANCELLED = 0,
    WD_WAIT_WOKEN_EARLY = 1,
    WD_WAIT_EVENT = 2,
};

struct wd_coroutine_params {
    const char *name;
    uint32_t name_ownership;
    void (*main)(void *argument);
    void *argument;
    size_t argument_size;
    uint32_t argument_ownership;
    size_t stack_size;  // in 8-byte units; 0 means 2 MiB
    bool detached;
};

constexpr size_t WD_COROUTINE_DEFAULT_STACK = 8192;  // 64 KiB

struct wd_coroutine {
    wd_coroutine_params params;
    uint64_t id;
    // Set on a thread's main coroutine: the thread record's pointer to it,
    // cleared when it ends, so the thread never touches a reused record.
    std::atomic<wd_coroutine *> *main_of;
    std::atomic<bool> canceled;
    int error_code;
    int wait_result;
    wd_coroutine *caller;
    std::atomic<int> state;  // written by the owning thread, read under `mutex`
    bool mutex_initialised;
    pthread_mutex_t mutex;  // guards `scheduler` and the DETACHED/IN_TRANSFER moves
    wd_scheduler *scheduler;
    void (*deferred_action)(wd_coroutine *coroutine, void *argument);
    void *deferred_argument;
    wd_list list_link;
    wd_list cached_list_link;
    uint32_t signal_subscriptions;
    uint32_t pending_signals[32];
    bool signal_received;
    wd_list wakeup_link;
    struct {
        uint64_t request_seqn;
    } wakeup;
    uint64_t wakeup_floor;
    double time;
    wd_coro_context context;
    wd_coro_stack stack;
};

void wd_coroutine_params_init(wd_coroutine_params *params);
void wd_coroutine_params_deinit(wd_coroutine_params *params);
bool wd_coroutine_params_copy(wd_coroutine_params *destination, wd_coroutine_params *source);

// Process-wide counters of coroutine ids and thread numbers.
bool wd_coroutines_init();
void wd_coroutines_deinit();
uint32_t wd_coroutines_next_thread_number();

wd_coroutine *wd_coroutine_new(wd_coroutine_params *params);
void wd_coroutine_delete(wd_coroutine *coroutine);
void wd_coroutine_mark_canceled(wd_coroutine *coroutine);
bool wd_coroutine_is_canceled();
void wd_coroutine_cancel(wd_coroutine *coroutine);
int wd_coroutine_wait_result();
void wd_coroutine_set_wait_result(int value);
void wd_coroutine_cache_trim();

// Builds the record of a scheduler's stub coroutine, which stands for the
// thread's own stack.
wd_coroutine *wd_coroutine_stub_new(const char *name);
// Releases a record that no scheduler holds (parameters, mutex, stack).
void wd_coroutine_release(wd_coroutine *coroutine);

// Idle time after which a cached coroutine is freed.
constexpr double WD_COROUTINE_CACHE_IDLE = 30.0;
// Finished coroutines a thread keeps at most, whatever their age: each holds
// the pages its stack touched, and a crowd of clients that came and went must
// not leave one stack per client behind.  Enough for a burst of short-lived
// coroutines to reuse stacks instead of mapping new ones.
constexpr size_t WD_COROUTINE_CACHE_LIMIT = 64;
