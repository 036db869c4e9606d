// Variables a pooler session has SET and not RESET.  The pooler replays the
// parameters of its own session-parameter cache itself, so those never tie a
// session to its backend.
#include "host/pg.hpp"

// Keeps the set of variable names that hold a pooler session on its backend and reports each entry
// or removal as a pending change. wd_dedicated_track_set and wd_dedicated_track_reset change the
// table at once and queue the name, so that an aborted level can put the table back through
// wd_dedicated_untrack and wd_dedicated_retrack.
CRV_PG_BEGIN
#include "utils/hsearch.h"
CRV_PG_END

#include <string.h>

#include "extension/dedicated/wd_dedicated_state.hpp"
#include "extension/dedicated/wd_host_session.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

// Equal to the name size of a pending object, so an overlong name is cut alike in both and an undo
// finds the same entry.
constexpr size_t k_tracked_key_size = 256;
constexpr size_t k_ignored_key_size = 30;

HTAB *g_tracked = nullptr;
HTAB *g_ignored = nullptr;

HTAB *internal__string_set(const char *name, long entries, size_t key_size) {
    HASHCTL ctl;
    memset(&ctl, 0, sizeof ctl);
    ctl.keysize = key_size;
    ctl.entrysize = key_size;
    return hash_create(name, entries, &ctl, HASH_ELEM | HASH_STRINGS);
}

void internal__init_cached_variables_htab() {
    HTAB *ignored = internal__string_set("ignored_variables", 17, k_ignored_key_size);
    for (size_t i = 0; i < WD_VARCACHE_SIZE; ++i) {
        char *lowered = wd_host::lowerstr(wd_varcache_name(i));
        if (lowered == nullptr)
            ereport(FATAL, errmsg("Could not init cached variables htab"));
        (void)hash_search(ignored, lowered, HASH_ENTER, nullptr);
        pfree(lowered);
    }
    (void)hash_search(ignored, "wendrel.force_dedicated", HASH_ENTER, nullptr);
    // Published only when complete: an error while filling leaves g_ignored null and the next call
    // starts again.
    g_ignored = ignored;
}

// A longer name would be cut to the key size and could match another.
bool internal__ignored(const char *name) {
    if (g_ignored == nullptr)
        internal__init_cached_variables_htab();
    bool found = false;
    if (strlen(name) < k_ignored_key_size)
        (void)hash_search(g_ignored, name, HASH_FIND, &found);
    return found;
}

HTAB *internal__tracked() {
    if (g_tracked == nullptr)
        g_tracked = internal__string_set("uniq tr objects", 32, k_tracked_key_size);
    return g_tracked;
}

void internal__stop_tracking(const char *name) {
    bool found = false;
    (void)hash_search(internal__tracked(), name, HASH_REMOVE, &found);
    // A second RESET finds nothing and must not take off another 1.
    if (!found)
        return;
    wd_dedicated_add_pending(-1);
    wd_dedicated_add_pending_variable(name, WD_PENDING_RESET);
}

}  // namespace

void wd_dedicated_track_set(const char *name) {
    if (internal__ignored(name))
        return;
    bool found = false;
    (void)hash_search(internal__tracked(), name, HASH_ENTER, &found);
    // A repeated SET counts once. SET then RESET in one level leaves a delta of 0 with both
    // queued; an abort walks back, entering the name again and then removing it.
    if (found)
        return;
    wd_dedicated_add_pending(1);
    wd_dedicated_add_pending_variable(name, WD_PENDING_SET);
}

void wd_dedicated_track_reset(const char *name) {
    char *lowered = wd_host::lowerstr(name);
    internal__stop_tracking(lowered);
    pfree(lowered);
    if (strcmp(name, "session_authorization") == 0)
        internal__stop_tracking("role");
}

// Touches the table only: internal__drop_pending is still walking the pending list and clears the
// delta itself.
void wd_dedicated_untrack(const char *name) {
    (void)hash_search(internal__tracked(), name, HASH_REMOVE, nullptr);
}

void wd_dedicated_retrack(const char *name) {
    (void)hash_search(internal__tracked(), name, HASH_ENTER, nullptr);
}
