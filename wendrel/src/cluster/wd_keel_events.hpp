// The keel event memory: the events keel's callbacks hand to the pooler,
// one pending event per type, in the order they came.  Overflow (a second
// event of a type before the pooler took the first, or any event while a
// full reload is pending) collapses into one full reload.  These are the
// bare operations on the record; callers hold the record's lock.
#pragma once

#include <stdint.h>

enum wd_keel_event_type : int32_t {
    WD_KEEL_EVENT_LEADER_IS_RW = 0,
    WD_KEEL_EVENT_LEADER_CHANGED = 1,
    WD_KEEL_EVENT_NODE_ADDED = 2,
    WD_KEEL_EVENT_NODE_REMOVED = 3,
    WD_KEEL_EVENT_FULL_RELOAD = 4,
    WD_KEEL_EVENT_COUNT = 5,
    WD_KEEL_EVENT_NONE = 6,
};

constexpr int32_t WD_KEEL_INVALID_PID = -2;
constexpr int WD_KEEL_HOST_SIZE = 256;

struct wd_keel_event {
    int32_t type;
    char host[WD_KEEL_HOST_SIZE];
    int32_t id;
};

struct wd_keel_event_slot {
    wd_keel_event event;
    uint8_t triggered;
    uint64_t sequence;
};

struct wd_keel_events {
    int32_t pooler_pid;
    wd_keel_event_slot slots[WD_KEEL_EVENT_COUNT];
    uint64_t next_sequence;
    void *lock;  // the server's lock of the record; not touched here
};

const char *wd_keel_event_name(int32_t type);

// An event of type 0..4; a larger type breaks an invariant (wd_panic).
void wd_keel_events_add(wd_keel_events *events, const wd_keel_event *event);
// The full reload when one is pending (all slots cleared), else the oldest
// event, else type WD_KEEL_EVENT_NONE.
void wd_keel_events_pop(wd_keel_events *events, wd_keel_event *out);
bool wd_keel_events_pending(const wd_keel_events *events);
void wd_keel_events_untrigger(wd_keel_events *events);
void wd_keel_events_reset(wd_keel_events *events);
