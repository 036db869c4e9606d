// The per-process state of the dedicated-session tracking and what its parts
// tell each other.
#pragma once

#include <stdint.h>

struct wd_dedicated_counts {
    // Session advisory locks, held cursors, named prepared statements,
    // connections of the session's own and replication state (an origin set
    // up, temporary slots, a backup started).
    int64_t session_count;
    // Committed temporary relations, LISTEN registrations and tracked
    // variables, plus one per open transaction level.
    int64_t committed_count;
    // Changes of the current transaction level not committed yet.
    int64_t pending_delta;
    bool pending;
    int64_t level_counter;
    uint64_t raised_bits;
    bool force;
    // A '[' was sent and no ']' since.
    bool dedicated;
};

extern wd_dedicated_counts wd_dedicated;

// This process is a server backend of a pooler session in normal processing.
bool wd_dedicated_served();

// Pending changes and transaction levels (wd_dedicated_levels.cpp).
enum wd_pending_kind : int32_t { WD_PENDING_SET = 1, WD_PENDING_RESET = 2 };
void wd_dedicated_add_pending(int64_t delta);
void wd_dedicated_add_pending_variable(const char *name, wd_pending_kind kind);
void wd_dedicated_keep_pending();
void wd_dedicated_clear_lists();
void wd_dedicated_xact_callback(int event, void *arg);
void wd_dedicated_register_subxact_callback();

// Tracked variables (wd_dedicated_variables.cpp).
void wd_dedicated_track_set(const char *name);
void wd_dedicated_track_reset(const char *name);
// Undo of a pending SET (untrack) or RESET (track again).
void wd_dedicated_untrack(const char *name);
void wd_dedicated_retrack(const char *name);
