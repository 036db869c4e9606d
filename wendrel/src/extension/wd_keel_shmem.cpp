// The keel event memory and its lock.
#include "host/pg.hpp"

// Keeps one event record in named shared memory and wraps each operation on it in a lock. At
// server start the request function reserves the space and the lock, then the start-up function
// creates or attaches the record and leaves its address in g_events. The wrappers take the lock
// shared to read and exclusive to change the record, and leave the event logic to the
// wd_keel_events functions. Later wd_keel_init_shmem claims the record for the calling process,
// and wd_keel_deinit_shmem gives it up.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
CRV_PG_END

#include "extension/wd_global.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_keel_shmem.hpp"
#include "logger/wd_log.hpp"

namespace {

constexpr const char *k_segment = "wd_keel_shmem";
constexpr const char *k_tranche = "wd_keel_shmem_lock";

wd_keel_events *g_events = nullptr;

}  // namespace

void wd_keel_shmem_request() {
    // Size and tranche name must agree with those used in wd_keel_shmem_startup, which finds the
    // lock by that name.
    RequestAddinShmemSpace(sizeof(wd_keel_events));
    RequestNamedLWLockTranche(k_tranche, 1);
}

void wd_keel_shmem_startup() {
    // Held across lookup and initialisation, so two processes cannot both find the segment absent
    // and fill it.
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    g_events =
        static_cast<wd_keel_events *>(ShmemInitStruct(k_segment, sizeof(wd_keel_events), &found));
    // Only the creator fills the record; a process that attaches later must not wipe a published
    // pid or waiting events.
    if (!found) {
        memset(g_events, 0, sizeof *g_events);
        // The lock itself lives in the tranche and the record only points to it, so this has to
        // follow the memset.
        g_events->lock = &GetNamedLWLockTranche(k_tranche)->lock;
        g_events->pooler_pid = WD_KEEL_INVALID_PID;
    }
    LWLockRelease(AddinShmemInitLock);
}

namespace {

LWLock *internal__lock(wd_keel_events *events) { return static_cast<LWLock *>(events->lock); }

struct internal__pid_call {
    wd_keel_events *events;
    int32_t pid;
};

}  // namespace

wd_keel_events *wd_keel_shmem_get() { return g_events; }

int32_t wd_keel_shmem_get_wendrel_pid(wd_keel_events *events) {
    LWLockAcquire(internal__lock(events), LW_SHARED);
    int32_t pid = events->pooler_pid;
    LWLockRelease(internal__lock(events));
    return pid;
}

bool wd_keel_shmem_has_events(wd_keel_events *events) {
    LWLockAcquire(internal__lock(events), LW_SHARED);
    bool pending = wd_keel_events_pending(events);
    LWLockRelease(internal__lock(events));
    return pending;
}

void wd_keel_shmem_set_wendrel_pid(wd_keel_events *events, int32_t pid) {
    // Zero and negative pids are ignored, because kill would take them as process groups instead
    // of one process. WD_KEEL_INVALID_PID is let through so that the pid can be withdrawn.
    if (pid <= 0 && pid != WD_KEEL_INVALID_PID)
        return;
    LWLockAcquire(internal__lock(events), LW_EXCLUSIVE);
    events->pooler_pid = pid;
    LWLockRelease(internal__lock(events));
}

void wd_keel_shmem_untrigger_events(wd_keel_events *events) {
    LWLockAcquire(internal__lock(events), LW_EXCLUSIVE);
    wd_keel_events_untrigger(events);
    LWLockRelease(internal__lock(events));
}

void wd_keel_shmem_reset(wd_keel_events *events) {
    LWLockAcquire(internal__lock(events), LW_EXCLUSIVE);
    wd_keel_events_reset(events);
    LWLockRelease(internal__lock(events));
}

void wd_keel_shmem_add_event(wd_keel_events *events, const wd_keel_event *event) {
    LWLockAcquire(internal__lock(events), LW_EXCLUSIVE);
    wd_keel_events_add(events, event);
    LWLockRelease(internal__lock(events));
}

void wd_keel_shmem_pop_event(wd_keel_events *events, wd_keel_event *out) {
    // Exclusive although the caller is fetching, since a pop also changes the record.
    LWLockAcquire(internal__lock(events), LW_EXCLUSIVE);
    wd_keel_events_pop(events, out);
    LWLockRelease(internal__lock(events));
}

bool wd_keel_init_shmem() {
    if (!g_events) {
        wd_log_error("keel event memory is missing: wendrel must be in shared_preload_libraries");
        return false;
    }
    internal__pid_call call = {g_events, static_cast<int32_t>(getpid())};
    bool ok = wd_host_call(
        [](void *argument) {
            auto *c = static_cast<internal__pid_call *>(argument);
            // The pid is written after the reset, so the published value stands whatever the reset
            // does to that field.
            wd_keel_shmem_reset(c->events);
            wd_keel_shmem_set_wendrel_pid(c->events, c->pid);
        },
        &call);
    // Set only on success; the updater and wd_keel_deinit_shmem take a null pointer to mean that
    // there is no event memory to use.
    if (ok)
        global->keel_shmem = g_events;
    return ok;
}

void wd_keel_deinit_shmem() {
    if (!global->keel_shmem)
        return;
    (void)wd_host_call(
        [](void *argument) { wd_keel_shmem_reset(static_cast<wd_keel_events *>(argument)); },
        global->keel_shmem);
    // Cleared so that a second call returns at the test above.
    global->keel_shmem = nullptr;
}
