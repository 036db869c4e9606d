// The worker's side of callbacks: the event queue and the manager's start
// and end.  The manager gets the queue in a dynamic shared memory segment as
// typed records; its executors pass the values to the functions as bound
// arguments.
#include "host/pg.hpp"

// Collects cluster events in a queue and hands them in batches to one background worker at a time.
// The event functions fill a KeelEvent and append it; callbacks_try_start copies the whole queue
// into a shared segment and starts the manager on it. keel_callbacks_poll notices that the manager
// has stopped and releases its handle and segment, and keel_callbacks_reset then removes the
// finished batch. The order matters: start from idle, poll until finished, reset before the next
// poll or start.
CRV_PG_BEGIN
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "storage/dsm.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "callbacks/callbacks.hpp"
#include "callbacks/shm.hpp"
#include "basics/log.hpp"

namespace keel {

// Lives in the memory of the process that raises the events. manager and segment are set together
// at a start and cleared together when the manager has stopped.
struct KeelCallbacks {
    BackgroundWorkerHandle *manager;
    int32 status;
    List *queue;  // of KeelEvent *, in the order raised
    int taken;    // events at the head of the queue that the manager runs
    dsm_segment *segment;
};

namespace {

// Indexed by event number, so the order must follow KeelEventType.
const char *const kEventNames[kKeelEventCount] = {
    "CANDIDATE_TO_LEADER", "LEADER_RO_TO_RW",      "LEADER_TO_FOLLOWER", "LEADER_CHANGED",
    "TERM_CHANGED",        "OFFERED_TO_LEADER",    "NODE_ADDED",         "NODE_REMOVED",
    "LEADER_STATE_IS_RW",  "LEADER_CHANGE_STARTED"};

// Zeroed, so fields an event type does not use read as 0 or an empty string. The event outlives
// the caller's memory context and is freed by keel_callbacks_reset or keel_callbacks_drop_queued.
KeelEvent *new_event(int32 type) {
    auto *e = static_cast<KeelEvent *>(MemoryContextAllocZero(TopMemoryContext, sizeof(KeelEvent)));
    e->type = type;
    return e;
}

void append(KeelCallbacks *cb, KeelEvent *e) {
    // The first lappend on an empty queue creates the list in the current context, which must
    // therefore be a lasting one.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    cb->queue = lappend(cb->queue, e);
    MemoryContextSwitchTo(old);
}

void node_event(KeelCallbacks *cb, int32 type, int32 id, const char *host, int32 port) {
    KeelEvent *e = new_event(type);
    e->first = id;
    // A null host becomes an empty string, and one longer than 255 characters is cut.
    strlcpy(e->host, host ? host : "", sizeof e->host);
    e->port = port;
    append(cb, e);
}

bool start_manager_bgw(dsm_handle handle, BackgroundWorkerHandle **out) {
    BackgroundWorker worker;
    // Comes before the two names are written, because it clears the whole structure.
    kcb_describe_worker(&worker, "keel_callbacks_manager_main", handle);
    snprintf(worker.bgw_name, BGW_MAXLEN, "Callbacks Manager");
    snprintf(worker.bgw_type, BGW_MAXLEN, "Keel Callbacks Manager");
    if (!RegisterDynamicBackgroundWorker(&worker, out)) {
        KEEL_MSG(WARNING,
                 "Could not create background worker. Probably you need to increase "
                 "\"max_worker_processes\".");
        return false;
    }
    // Not waited for: the worker's loop keeps its heartbeats going, and a
    // manager that never starts is found stopped by the next poll.
    return true;
}

}  // namespace

void kcb_describe_worker(BackgroundWorker *worker, const char *function, dsm_handle handle) {
    memset(worker, 0, sizeof *worker);
    // A consistent state is enough to start, so the worker also runs on a standby that accepts
    // reads. It is never restarted: a crash ends the batch, and the next poll sees it as stopped.
    worker->bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker->bgw_start_time = BgWorkerStart_ConsistentState;
    worker->bgw_restart_time = BGW_NEVER_RESTART;
    snprintf(worker->bgw_library_name, BGW_MAXLEN, "keel");
    snprintf(worker->bgw_function_name, BGW_MAXLEN, "%s", function);
    // The worker gets only the segment's handle and must attach to it to find its data.
    worker->bgw_main_arg = UInt32GetDatum(handle);
    worker->bgw_notify_pid = MyProcPid;
}

const char *keel_event_name(int32 type) {
    return type >= 0 && type < kKeelEventCount ? kEventNames[type] : "EVENT_TYPE_UNKNOWN";
}

// The match is exact, including case.
int32 keel_event_by_name(const char *name) {
    for (int i = 0; i < kKeelEventCount; i++)
        if (strcmp(kEventNames[i], name) == 0)
            return i;
    return -1;
}

const char *keel_callbacks_status_name(int32 status) {
    static const char *const names[] = {"CALLBACKS_IDLE", "CALLBACKS_STARTED", "CALLBACKS_RUNNING",
                                        "CALLBACKS_FINISHED"};
    return status >= 0 && status <= CALLBACKS_FINISHED ? names[status] : "CALLBACKS_STATUS_UNKNOWN";
}

// types needs room for four entries, the number NODE_ADDED fills. The default covers the events
// without values as well as unknown numbers.
int keel_event_signature(int32 type, Oid *types) {
    switch (type) {
    case LEADER_CHANGED:
    case LEADER_STATE_IS_RW:
    case LEADER_CHANGE_STARTED:
        types[0] = INT4OID, types[1] = TEXTOID, types[2] = INT4OID;
        return 3;
    case TERM_CHANGED: types[0] = INT4OID, types[1] = INT4OID; return 2;
    case NODE_ADDED:
        types[0] = INT4OID, types[1] = TEXTOID, types[2] = INT4OID, types[3] = TEXTOID;
        return 4;
    case NODE_REMOVED: types[0] = INT4OID; return 1;
    default: return 0;
    }
}

// Zeroed memory is already a valid start: CALLBACKS_IDLE is 0, the queue is NIL and no manager is
// set.
KeelCallbacks *keel_callbacks_new() {
    return static_cast<KeelCallbacks *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(KeelCallbacks)));
}

void keel_callbacks_queue_event(KeelCallbacks *cb, int32 type) { append(cb, new_event(type)); }

void keel_event_node_removed(KeelCallbacks *cb, int32 id) {
    node_event(cb, NODE_REMOVED, id, "", 0);
}

void keel_event_node_added(KeelCallbacks *cb, int32 id, const char *host, int32 port,
                           const char *mode) {
    node_event(cb, NODE_ADDED, id, host, port);
    // node_event appends at the tail, so the last element is the event just made. Unlike host,
    // mode must not be null.
    KeelEvent *e = static_cast<KeelEvent *>(llast(cb->queue));
    strlcpy(e->mode, mode, sizeof e->mode);
}

void keel_event_leader_changed(KeelCallbacks *cb, int32 id, const char *host, int32 port) {
    node_event(cb, LEADER_CHANGED, id, host, port);
}

void keel_event_leader_state_is_rw(KeelCallbacks *cb, int32 id, const char *host, int32 port) {
    node_event(cb, LEADER_STATE_IS_RW, id, host, port);
}

void keel_event_leader_change_started(KeelCallbacks *cb, int32 id, const char *host, int32 port) {
    node_event(cb, LEADER_CHANGE_STARTED, id, host, port);
}

void keel_event_term_changed(KeelCallbacks *cb, int32 old_term, int32 new_term) {
    KeelEvent *e = new_event(TERM_CHANGED);
    // first and second follow the order of the two integers in keel_event_signature: old term,
    // then new.
    e->first = old_term;
    e->second = new_term;
    append(cb, e);
}

// Which events have callbacks is known only in keel_db, so the manager
// reads the registrations there and skips events without any.
void callbacks_try_start(KeelCallbacks *cb) {
    if (cb->queue == NIL)
        return;
    // Nothing is lost here: the events stay queued for a call made once the status is idle again.
    if (cb->status != CALLBACKS_IDLE) {
        KEEL_MSG(WARNING, "Callbacks context is busy. The current status is %s",
                 keel_callbacks_status_name(cb->status));
        return;
    }
    KEEL_MSG(DEBUG1, "Starting callbacks execution");
    int count = list_length(cb->queue);
    dsm_segment *seg = dsm_create(kcb_manager_segment_size(count), 0);
    // Without the pin the mapping would end with the current resource owner, while the manager may
    // still need the segment long after.
    dsm_pin_mapping(seg);
    auto *shm = static_cast<KcbManagerSegment *>(dsm_segment_address(seg));
    shm->count = static_cast<uint64>(count);
    int i = 0;
    // Events are copied by value; their texts are arrays inside the structure, so the copy holds
    // no pointer into this process.
    foreach_ptr(KeelEvent, e, cb->queue) shm->events[i++] = *e;
    BackgroundWorkerHandle *handle = nullptr;
    // The worker handle is allocated in the current context and has to last until
    // keel_callbacks_poll frees it.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    bool started = start_manager_bgw(dsm_segment_handle(seg), &handle);
    MemoryContextSwitchTo(old);
    if (!started) {
        // Gives the segment back. taken is not raised, so the events remain queued for another
        // try.
        dsm_detach(seg);
        cb->status = CALLBACKS_IDLE;
        return;
    }
    cb->manager = handle;
    cb->segment = seg;
    // With 3 events queued, taken is 3. If 2 more are raised meanwhile, the reset removes the
    // first 3 and leaves those 2.
    cb->taken = count;
    cb->status = CALLBACKS_STARTED;
}

int32 keel_callbacks_poll(KeelCallbacks *cb) {
    if (cb->manager == nullptr) {
        cb->status = CALLBACKS_IDLE;
        return cb->status;
    }
    pid_t pid;
    // Any answer other than stopped counts as running, including a worker that has not started
    // yet. Finished says only that the manager is gone, not that its callbacks succeeded.
    if (GetBackgroundWorkerPid(cb->manager, &pid) == BGWH_STOPPED) {
        cb->status = CALLBACKS_FINISHED;
        pfree(cb->manager);
        cb->manager = nullptr;
        dsm_detach(cb->segment);
        cb->segment = nullptr;
    } else {
        cb->status = CALLBACKS_RUNNING;
    }
    return cb->status;
}

// Only the events the manager ran are dropped: events raised while it ran
// wait for the next one.
void keel_callbacks_reset(KeelCallbacks *cb) {
    cb->status = CALLBACKS_IDLE;
    // Only forgets the pointer: the handle and the segment are released by the poll that reports
    // CALLBACKS_FINISHED, so call this after it.
    cb->manager = nullptr;
    for (int i = 0; i < cb->taken && cb->queue != NIL; i++) {
        // Freed before its cell goes, since the list holds the only pointer to the event.
        pfree(linitial(cb->queue));
        cb->queue = list_delete_first(cb->queue);
    }
    cb->taken = 0;
}

bool keel_callbacks_idle(KeelCallbacks *cb) { return cb->status == CALLBACKS_IDLE; }

void keel_callbacks_drop_queued(KeelCallbacks *cb) {
    // Drops from the tail, so the batch at the head still matches taken: with 5 queued and 3
    // taken, the last 2 go. With nothing taken the queue is emptied.
    while (list_length(cb->queue) > cb->taken) {
        pfree(llast(cb->queue));
        cb->queue = list_delete_last(cb->queue);
    }
}

}  // namespace keel
