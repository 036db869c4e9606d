/*
 * Keeps pending events in fixed slots, one per type, and hands them out by age. Adding gives a
 * slot the next sequence number, and popping picks the triggered slot with the lowest one. The
 * full reload slot outranks the rest: while it is triggered, further adds are dropped, and the
 * next pop clears every slot and returns the reload alone. A record needs wd_keel_events_reset
 * before its first use.
 */
#include "cluster/wd_keel_events.hpp"

#include <string.h>

#include "utils/wd_assert.hpp"

namespace {

// Indexed by event type, so the order must follow the enum values 0 to 4.
constexpr const char *k_names[] = {"LEADER_IS_RW", "LEADER_CHANGED", "NODE_ADDED", "NODE_REMOVED",
                                   "FULL_RELOAD"};

}  // namespace

const char *wd_keel_event_name(int32_t type) {
    if (type >= 0 && type < WD_KEEL_EVENT_COUNT)
        return k_names[type];
    return type == WD_KEEL_EVENT_NONE ? "NONE" : "UNKNOWN";
}

void wd_keel_events_add(wd_keel_events *events, const wd_keel_event *event) {
    if (event->type < 0 || event->type >= WD_KEEL_EVENT_COUNT)
        wd_panic("keel event of unknown type");
    wd_keel_event_slot *full = &events->slots[WD_KEEL_EVENT_FULL_RELOAD];
    if (full->triggered)
        return;
    wd_keel_event_slot *slot = &events->slots[event->type];
    // The second event's host and id are not stored: after two NODE_ADDED without a pop, only the
    // reload will be delivered.
    if (event->type == WD_KEEL_EVENT_FULL_RELOAD || slot->triggered) {
        full->triggered = 1;
        return;
    }
    slot->event = *event;
    slot->sequence = events->next_sequence++;
    slot->triggered = 1;
}

void wd_keel_events_pop(wd_keel_events *events, wd_keel_event *out) {
    memset(out, 0, sizeof *out);
    if (events->slots[WD_KEEL_EVENT_FULL_RELOAD].triggered) {
        wd_keel_events_untrigger(events);
        out->type = WD_KEEL_EVENT_FULL_RELOAD;
        return;
    }
    wd_keel_event_slot *oldest = nullptr;
    // Stops short of the reload slot, which was dealt with above. With LEADER_CHANGED at sequence
    // 7 and NODE_ADDED at 5, NODE_ADDED is returned first.
    for (int i = 0; i < WD_KEEL_EVENT_FULL_RELOAD; ++i) {
        wd_keel_event_slot *slot = &events->slots[i];
        if (slot->triggered && (!oldest || slot->sequence < oldest->sequence))
            oldest = slot;
    }
    if (!oldest) {
        out->type = WD_KEEL_EVENT_NONE;
        return;
    }
    *out = oldest->event;
    oldest->triggered = 0;
}

bool wd_keel_events_pending(const wd_keel_events *events) {
    for (const wd_keel_event_slot &slot : events->slots)
        if (slot.triggered)
            return true;
    return false;
}

void wd_keel_events_untrigger(wd_keel_events *events) {
    for (wd_keel_event_slot &slot : events->slots)
        slot.triggered = 0;
}

// Leaves the lock pointer and the stored event bodies alone; a body counts only while its slot is
// triggered.
void wd_keel_events_reset(wd_keel_events *events) {
    events->pooler_pid = WD_KEEL_INVALID_PID;
    events->next_sequence = 1;
    for (wd_keel_event_slot &slot : events->slots) {
        slot.triggered = 0;
        slot.sequence = 0;
    }
}
