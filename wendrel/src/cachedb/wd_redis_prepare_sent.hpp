// The statement ids whose Parse a CacheDB SQL session has queued.  Requests
// on one session may come from several coroutines: the first request of an
// id becomes its preparer and queues the Parse; others of the same id wait
// until that Parse is queued (then send none) or has failed (then one of
// them prepares instead).  A Parse counts as sent once it is queued: the
// session's queue is first-in first-out, so every later Bind follows it.
#pragma once

#include <stdint.h>

#include "coroutines/wd_condvar.hpp"
#include "coroutines/wd_mutex.hpp"

struct wd_redis_prepare_sent_entry {
    uint64_t key;
    uint8_t sent;
    uint8_t status;
};

struct wd_redis_prepare_sent {
    void *table;
    wd_mutex mutex;
    wd_condvar changed;
};

void wd_redis_prepare_sent_init(wd_redis_prepare_sent *set);
void wd_redis_prepare_sent_deinit(wd_redis_prepare_sent *set);

// 0 with *preparer telling whether this request must send the Parse; 10
// (cancelled) when the coroutine was cancelled while waiting for another
// preparer.
int wd_redis_prepare_sent_claim(wd_redis_prepare_sent *set, uint64_t id, bool *preparer);
// The preparer's outcome: queued marks the id sent, otherwise it is
// forgotten; either way every waiter looks again.
void wd_redis_prepare_sent_settle(wd_redis_prepare_sent *set, uint64_t id, bool queued);

// Forgets an id whose Parse was queued (true) so that its statement can be
// closed; an id still being prepared, or unknown, stays as it is (false).
bool wd_redis_prepare_sent_forget(wd_redis_prepare_sent *set, uint64_t id);

// SplitMix64's finaliser: the slot of an id before masking.
uint64_t wd_redis_prepare_sent_hash(uint64_t id);
