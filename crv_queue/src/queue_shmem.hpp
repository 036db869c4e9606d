// Shared state of crv_queue: the launcher's pid and the shared retry list of
// messages whose consumer transaction aborted.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "datatype/timestamp.h"
#include "storage/lwlock.h"
#include "utils/hsearch.h"
CRV_PG_END

namespace crv::queue {

// entry_state values.
constexpr int32 kEntryWaiting = 1;  // the row waits until next_try_at
constexpr int32 kEntryPending = 2;  // the retry worker must apply the entry

// Launcher pid values: no launcher has run since server start; a launcher
// ran and has exited (it may be restarted; nobody is to be signalled).
constexpr int32 kNoLauncherYet = -1;
constexpr int32 kLauncherGone = 0;

struct RetryKey {
    int64 msgid;
    Oid queue_relid;
    Oid database_oid;
};

struct retry_entry {
    RetryKey key;  // hash key: the first 16 bytes
    TimestampTz next_try_at;
    int32 remaining_retries;  // -1: no retry left
    int32 entry_state;        // kEntryWaiting or kEntryPending
};
static_assert(sizeof(RetryKey) == 16 && sizeof(retry_entry) == 32);

struct QueueControlState {
    int32 launcher_pid;  // state_lock
    LWLock *state_lock;
    LWLock *list_lock;
    // list_lock: registrations made by consumers that may still enter the
    // list at an abort.  Entries plus reservations never exceed the list's
    // capacity, so an abort always finds room for what it was promised.
    int64 reserved;
};

extern QueueControlState *queue_state;
extern HTAB *shared_retry_list;
extern int shared_retry_list_size;

void queue_shmem_request();
void queue_shmem_startup();

// Signals the launcher (after the list lock is released) unless none runs.
void queue_wake_launcher();

// Whether the list has room for one more entry beyond the reservations;
// list_lock held.
bool queue_list_has_room();

}  // namespace crv::queue
