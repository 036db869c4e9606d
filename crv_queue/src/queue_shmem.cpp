// Creating and attaching the shared state of crv_queue.
#include "queue_shmem.hpp"

// Sizes, creates and attaches the memory that the processes of crv_queue share: a control struct
// with its two locks, and a hash table of retry entries. queue_shmem_request must reserve the
// space and the locks before queue_shmem_startup takes them.
CRV_PG_BEGIN
#include <signal.h>

#include "storage/ipc.h"
#include "storage/shmem.h"
CRV_PG_END

namespace crv::queue {

QueueControlState *queue_state;
HTAB *shared_retry_list;
int shared_retry_list_size = 10000;

namespace {

constexpr const char *kControlName = "CRV Queue Control State";
constexpr const char *kListName = "CRV Queue Shared Retry List HTAB";

Size queue_shmem_size() {
    return add_size(MAXALIGN(sizeof(QueueControlState)),
                    hash_estimate_size(shared_retry_list_size, sizeof(retry_entry)));
}

}  // namespace

void queue_shmem_request() {
    RequestAddinShmemSpace(queue_shmem_size());
    RequestNamedLWLockTranche("crv_queue", 2);
}

void queue_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found;
    queue_state = static_cast<QueueControlState *>(
        ShmemInitStruct(kControlName, sizeof(QueueControlState), &found));
    // Only the process that creates the struct fills it; one that finds it there must not reset a
    // live pid or the reservation count.
    if (!found) {
        LWLockPadded *locks = GetNamedLWLockTranche("crv_queue");
        queue_state->launcher_pid = kNoLauncherYet;
        queue_state->state_lock = &locks[0].lock;
        queue_state->list_lock = &locks[1].lock;
        queue_state->reserved = 0;
    }
    HASHCTL info;
    info.keysize = sizeof(RetryKey);
    info.entrysize = sizeof(retry_entry);
    // Initial and maximum size are equal, so the capacity is the number queue_list_has_room
    // compares against.
    shared_retry_list = ShmemInitHash(kListName, shared_retry_list_size, shared_retry_list_size,
                                      &info, HASH_ELEM | HASH_BLOBS | HASH_FIXED_SIZE);
    LWLockRelease(AddinShmemInitLock);
}

void queue_wake_launcher() {
    LWLockAcquire(queue_state->state_lock, LW_SHARED);
    int32 pid = queue_state->launcher_pid;
    LWLockRelease(queue_state->state_lock);
    // Both -1 and 0 mean that nobody is to be signalled, and kill would take them for groups of
    // processes.
    if (pid > 0)
        kill(pid, SIGUSR2);
}

bool queue_list_has_room() {
    // With a size of 10000 and 9990 entries, 9 reservations leave room for one more and 10 leave
    // none.
    return int64(hash_get_num_entries(shared_retry_list)) + queue_state->reserved <
           shared_retry_list_size;
}

}  // namespace crv::queue
