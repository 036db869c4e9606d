// Cluster events handed to user-registered SQL functions.  The keel worker
// queues events; a callbacks manager (a dynamic background worker) takes the
// whole queue at once and runs the functions registered for each event, one
// executor worker at a time.
//
// This folder: the worker's event queue and the manager's start (queue.cpp),
// the registration functions of SQL (registration.cpp), the manager and its
// executors (workers.cpp) and what passes between them in dynamic shared
// memory (shm.hpp).  The node controller raises the events.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
CRV_PG_END

namespace keel {

enum KeelEventType {
    CANDIDATE_TO_LEADER = 0,
    LEADER_RO_TO_RW = 1,
    LEADER_TO_FOLLOWER = 2,
    LEADER_CHANGED = 3,
    TERM_CHANGED = 4,
    OFFERED_TO_LEADER = 5,
    NODE_ADDED = 6,
    NODE_REMOVED = 7,
    LEADER_STATE_IS_RW = 8,
    LEADER_CHANGE_STARTED = 9,
};
inline constexpr int kKeelEventCount = 10;
inline constexpr int kKeelEventTextSize = 256;

// One event and its values; which fields count depends on the type (see
// keel_event_signature).
struct KeelEvent {
    int32 type;
    int32 first;   // node id, or the old term
    int32 second;  // the new term
    int32 port;
    char host[kKeelEventTextSize];
    char mode[kKeelEventTextSize];
};

enum KeelCallbacksStatus {
    CALLBACKS_IDLE = 0,
    CALLBACKS_STARTED = 1,
    CALLBACKS_RUNNING = 2,
    CALLBACKS_FINISHED = 3,
};

struct KeelCallbacks;

const char *keel_event_name(int32 type);
const char *keel_callbacks_status_name(int32 status);
// The event number of a name, -1 when it names none.
int32 keel_event_by_name(const char *name);
// The argument types a callback of the event takes, in order (INT4OID or
// TEXTOID); returns their number.
int keel_event_signature(int32 type, Oid *types);

KeelCallbacks *keel_callbacks_new();
void keel_callbacks_queue_event(KeelCallbacks *cb, int32 type);
void keel_event_node_removed(KeelCallbacks *cb, int32 id);
void keel_event_node_added(KeelCallbacks *cb, int32 id, const char *host, int32 port,
                           const char *mode);
void keel_event_leader_changed(KeelCallbacks *cb, int32 id, const char *host, int32 port);
void keel_event_leader_state_is_rw(KeelCallbacks *cb, int32 id, const char *host, int32 port);
void keel_event_leader_change_started(KeelCallbacks *cb, int32 id, const char *host, int32 port);
void keel_event_term_changed(KeelCallbacks *cb, int32 old_term, int32 new_term);

// Starts a manager on the queued events when there are any and none runs.
void callbacks_try_start(KeelCallbacks *cb);
int32 keel_callbacks_poll(KeelCallbacks *cb);
void keel_callbacks_reset(KeelCallbacks *cb);
bool keel_callbacks_idle(KeelCallbacks *cb);
// Drops the events no manager has taken.
void keel_callbacks_drop_queued(KeelCallbacks *cb);

}  // namespace keel
