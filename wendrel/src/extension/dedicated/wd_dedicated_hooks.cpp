// The session hooks of a pooler session's server backend, the choice of the
// marker before each ReadyForQuery and the two session flags.
#include "host/pg.hpp"

// Keeps count of what binds a pooler session to its backend and turns the counts into a marker
// when the answer changes. Temporary relations, LISTEN and variables go through the pending
// changes, which count once their transaction level commits; prepared statements, locks, held
// portals, own connections and replication state move session_count at once.
// internal__choose_state tests both through internal__condition against wd_dedicated.dedicated,
// the state last told to the pooler. wd_dedicated_hooks_init must run once per process, since a
// second run would save these hooks as their own predecessors.
CRV_PG_BEGIN
#include "access/xact.h"
#include "libpq/libpq.h"
#include "miscadmin.h"
#include "utils/guc.h"
CRV_PG_END

#include "extension/dedicated/wd_dedicated_hooks.hpp"
#include "extension/dedicated/wd_dedicated_state.hpp"
#include "extension/dedicated/wd_host_session.hpp"
#include "protocol/wd_postgres.hpp"

wd_dedicated_counts wd_dedicated = {};

namespace {

using namespace wd_host;

struct saved_hooks {
    void_hook before_emit_ready_for_query;
    void_hook temporary_rel_created;
    void_hook temporary_rel_deleted;
    void_hook after_listen_commit;
    count_hook after_unlisten_commit;
    void_hook after_store_prepared_statement;
    void_hook after_drop_prepared_statement;
    void_hook after_session_advisory_lock;
    count_hook after_session_advisory_unlock;
    void_hook after_hold_portal;
    void_hook after_drop_hold_portal;
    void_hook after_open_own_connection;
    count_hook after_close_own_connection;
    void_hook after_take_replication_state;
    count_hook after_give_back_replication_state;
    name_hook after_set_session_command;
    name_hook after_reset_one_iteration;
    void_hook discard_all_command;
};

saved_hooks g_prev = {};
bool g_force_setting = false;  // the setting's own variable
bool g_is_dedicated_setting = false;

// Tests for non-zero, so a count that fell below zero also keeps the session here. An open
// transaction is enough by itself: its level adds one to committed_count until it ends, while a
// savepoint adds nothing.
bool internal__condition() {
    return wd_dedicated.force || wd_dedicated.committed_count != 0 ||
           wd_dedicated.session_count != 0 || wd_dedicated.raised_bits != 0;
}

// The message is a type byte with an empty body. A failed put ends the backend with FATAL, so the
// caller never changes its flag without the marker.
void internal__send(char type) {
    if (pq_putmessage(type, "", 0) != 0)
        ereport(FATAL, errcode_for_socket_access(),
                errmsg("could not send dedicated package to client: %m"));
}

void internal__choose_state() {
    if (g_prev.before_emit_ready_for_query)
        g_prev.before_emit_ready_for_query();
    if (!wd_dedicated_served())
        return;
    char status = TransactionBlockStatusCode();
    if (status == 'E')
        return;  // a failed block keeps its state until it ends
    // Changes reported after the commit callback ran have no level left to keep them, so they are
    // added once the session is idle. With a delta of 1 and committed_count 0 the count becomes 1
    // before the test below reads it.
    if (status == 'I' && wd_dedicated.pending)
        wd_dedicated_keep_pending();
    bool condition = internal__condition();
    // Only a change is sent. A first named prepared statement takes session_count from 0 to 1 and
    // sends '[', later queries send nothing, and dropping it sends ']' if nothing else holds the
    // session.
    if (condition && !wd_dedicated.dedicated) {
        internal__send(ENTER_DEDICATED);
        wd_dedicated.dedicated = true;
    } else if (!condition && wd_dedicated.dedicated) {
        internal__send(LEAVE_DEDICATED);
        wd_dedicated.dedicated = false;
    }
}

// Each hook calls the one it replaced, then does its own work in a served
// backend only.
#define WD_CHAIN(prev, ...)           \
    do {                              \
        if (g_prev.prev)              \
            g_prev.prev(__VA_ARGS__); \
        if (!wd_dedicated_served())   \
            return;                   \
    } while (0)

void internal__temporary_rel_created() {
    WD_CHAIN(temporary_rel_created);
    // The creation may still be rolled back, so it waits in pending_delta; an abort of its level
    // drops it and leaves committed_count without it.
    wd_dedicated_add_pending(1);
}

void internal__temporary_rel_deleted() {
    WD_CHAIN(temporary_rel_deleted);
    wd_dedicated_add_pending(-1);
}

void internal__after_listen_commit() {
    WD_CHAIN(after_listen_commit);
    wd_dedicated_add_pending(1);
}

void internal__after_unlisten_commit(int64_t count) {
    WD_CHAIN(after_unlisten_commit, count);
    wd_dedicated.pending_delta -= count;
    // A count of zero changes nothing, so it must not mark the level as pending, which would make
    // the next level opened save an empty one.
    if (count > 0)
        wd_dedicated.pending = true;
}

void internal__after_store_prepared_statement() {
    WD_CHAIN(after_store_prepared_statement);
    // Applied at once: no abort path restores session_count, so each addition relies on a matching
    // report from the drop hook.
    wd_dedicated.session_count += 1;
}

void internal__after_drop_prepared_statement() {
    WD_CHAIN(after_drop_prepared_statement);
    wd_dedicated.session_count -= 1;
}

void internal__after_session_advisory_lock() {
    WD_CHAIN(after_session_advisory_lock);
    wd_dedicated.session_count += 1;
}

void internal__after_session_advisory_unlock(int64_t count) {
    WD_CHAIN(after_session_advisory_unlock, count);
    // One call may release several locks: with session_count 4 and a count of 3, 1 is left and the
    // session stays dedicated.
    wd_dedicated.session_count -= count;
}

void internal__after_hold_portal() {
    WD_CHAIN(after_hold_portal);
    wd_dedicated.session_count += 1;
}

void internal__after_drop_hold_portal() {
    WD_CHAIN(after_drop_hold_portal);
    wd_dedicated.session_count -= 1;
}

void internal__after_open_own_connection() {
    WD_CHAIN(after_open_own_connection);
    wd_dedicated.session_count += 1;
}

void internal__after_close_own_connection(int64_t count) {
    WD_CHAIN(after_close_own_connection, count);
    wd_dedicated.session_count -= count;
}

void internal__after_take_replication_state() {
    WD_CHAIN(after_take_replication_state);
    wd_dedicated.session_count += 1;
}

void internal__after_give_back_replication_state(int64_t count) {
    WD_CHAIN(after_give_back_replication_state, count);
    wd_dedicated.session_count -= count;
}

void internal__after_set_session_command(const char *name) {
    WD_CHAIN(after_set_session_command, name);
    wd_dedicated_track_set(name);
}

void internal__after_reset_one_iteration(const char *name) {
    WD_CHAIN(after_reset_one_iteration, name);
    wd_dedicated_track_reset(name);
}

void internal__discard_all_command() {
    WD_CHAIN(discard_all_command);
    // Only force and bit 0 are cleared here: raised bits of 5 become 4, which still keeps the
    // session dedicated. The counters are left to their own hooks.
    wd_dedicated.force = false;
    wd_dedicated.raised_bits &= ~uint64_t{1};
}

#undef WD_CHAIN

void internal__raise(uint64_t bits) {
    if (wd_dedicated_served())
        wd_dedicated.raised_bits |= bits;
}

// Shows what the pooler was last told, so a statement that ties the session shows its effect only
// after the next ReadyForQuery.
const char *internal__show_is_dedicated() { return wd_dedicated.dedicated ? "t" : "f"; }

// Only the session's own SET counts; a value from a file or from ALTER ROLE
// / ALTER DATABASE is accepted and has no effect.
bool internal__check_force(bool *newval, void **, GucSource source) {
    // Recorded in the check because the assign hook is not given the source. internal__condition
    // reads this flag and not g_force_setting, which also takes values from a file.
    if (source == PGC_S_SESSION && wd_dedicated_served())
        wd_dedicated.force = *newval;
    return true;
}

// Stock RESET, SET ... TO DEFAULT and the rollback of a SET bring the value
// back without a check: when it comes back off, the session's own "on" is
// gone as well.
void internal__assign_force(bool newval, void *) {
    // Only "off" is acted on: an "on" arriving here may come from a file, and the source is no
    // longer known.
    if (!newval)
        wd_dedicated.force = false;
}

template <typename Hook>
void internal__install(Hook &host_hook, Hook &saved, Hook own) {
    // Saved before it is overwritten; in the other order the new hook would be its own predecessor
    // and call itself without end.
    saved = host_hook;
    host_hook = own;
}

}  // namespace

// Asked at every event and not once at installation, because the hooks may be in place before the
// login check has set the pooler flag.
bool wd_dedicated_served() {
    return isWendrel() && MyBackendType == B_BACKEND && Mode == NormalProcessing;
}

void wd_dedicated_hooks_init() {
    internal__install(before_emit_ready_for_query_hook, g_prev.before_emit_ready_for_query,
                      internal__choose_state);
    internal__install(temporary_rel_created_hook, g_prev.temporary_rel_created,
                      internal__temporary_rel_created);
    internal__install(temporary_rel_deleted_hook, g_prev.temporary_rel_deleted,
                      internal__temporary_rel_deleted);
    internal__install(after_listen_commit_hook, g_prev.after_listen_commit,
                      internal__after_listen_commit);
    internal__install(after_unlisten_commit_hook, g_prev.after_unlisten_commit,
                      internal__after_unlisten_commit);
    internal__install(after_store_prepared_statement_hook, g_prev.after_store_prepared_statement,
                      internal__after_store_prepared_statement);
    internal__install(after_drop_prepared_statement_hook, g_prev.after_drop_prepared_statement,
                      internal__after_drop_prepared_statement);
    internal__install(after_session_advisory_lock_hook, g_prev.after_session_advisory_lock,
                      internal__after_session_advisory_lock);
    internal__install(after_session_advisory_unlock_hook, g_prev.after_session_advisory_unlock,
                      internal__after_session_advisory_unlock);
    internal__install(after_hold_portal_hook, g_prev.after_hold_portal,
                      internal__after_hold_portal);
    internal__install(after_drop_hold_portal_hook, g_prev.after_drop_hold_portal,
                      internal__after_drop_hold_portal);
    internal__install(after_open_own_connection_hook, g_prev.after_open_own_connection,
                      internal__after_open_own_connection);
    internal__install(after_close_own_connection_hook, g_prev.after_close_own_connection,
                      internal__after_close_own_connection);
    internal__install(after_take_replication_state_hook, g_prev.after_take_replication_state,
                      internal__after_take_replication_state);
    internal__install(after_give_back_replication_state_hook,
                      g_prev.after_give_back_replication_state,
                      internal__after_give_back_replication_state);
    internal__install(after_set_session_command_hook, g_prev.after_set_session_command,
                      internal__after_set_session_command);
    internal__install(after_reset_one_iteration_hook, g_prev.after_reset_one_iteration,
                      internal__after_reset_one_iteration);
    internal__install(discard_all_command_hook, g_prev.discard_all_command,
                      internal__discard_all_command);
    dedicated_raise_flag_impl_fptr = internal__raise;
    // The list heads must be set up before the callbacks are registered, since opening and closing
    // a level read them.
    wd_dedicated_clear_lists();
    wd_dedicated_register_subxact_callback();
    CrvRegisterXactCallback(wd_dedicated_xact_callback, nullptr, 3);
}

void wd_dedicated_define_settings() {
    DefineCustomBoolVariable("wendrel.is_dedicated", "is a backend dedicated (read only)", NULL,
                             &g_is_dedicated_setting, false, PGC_INTERNAL, 0, NULL, NULL,
                             internal__show_is_dedicated);
    // PGC_USERSET lets any role SET it; values from other sources are not refused but ignored by
    // internal__check_force.
    DefineCustomBoolVariable("wendrel.force_dedicated",
                             "make the backend be dedicated (can't be changed via config)", NULL,
                             &g_force_setting, false, PGC_USERSET, 0, internal__check_force,
                             internal__assign_force, NULL);
}
