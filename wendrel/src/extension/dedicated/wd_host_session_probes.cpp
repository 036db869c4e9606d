// Session state that stock changes without calling anything: LISTEN
// registrations, session advisory locks, held cursors, named prepared
// statements (also those of the extended protocol) and connections of the
// session's own.  They are looked at
// where the server is between statements, and every change since the last
// look is reported through the session hooks.  The looks happen before each
// ReadyForQuery, which the pooler session's wrapped communication methods
// see, and, for prepared statements, at the commit of a transaction that may
// have changed them.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/executor.h"
#include "libpq/libpq.h"
#include "libpq/protocol.h"
#include "nodes/execnodes.h"
#include "port/pg_bitutils.h"
#include "storage/lock.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "utils/fmgroids.h"
#include "utils/memutils.h"
#include "utils/portal.h"
#include "utils/tuplestore.h"
CRV_PG_END

#include "collections/wd_list.hpp"
#include "extension/dedicated/wd_host_session.hpp"
#include "extension/dedicated/wd_host_session_internal.hpp"

namespace wd_host {

namespace {

// What the hooks have been told so far.
int64_t g_listen_reported = 0;
int64_t g_advisory_reported = 0;
int64_t g_portals_reported = 0;
int64_t g_prepared_reported = 0;
int64_t g_connections_reported = 0;
int64_t g_replication_reported = 0;

bool g_listen_changed = false;
bool g_prepared_changed = false;
// Names of cursors declared WITH HOLD that may still exist (server memory of
// the whole session).
List *g_held_portal_names = NIL;

const PQcommMethods *g_stock_methods = nullptr;
PQcommMethods g_wrapped_methods;

void internal__report(int64_t *reported, int64_t now, void_hook up, void_hook down) {
    for (; *reported < now; ++*reported)
        if (up)
            up();
    for (; *reported > now; --*reported)
        if (down)
            down();
}

void internal__report(int64_t *reported, int64_t now, void_hook up, count_hook down) {
    for (; *reported < now; ++*reported)
        if (up)
            up();
    if (*reported > now && down)
        down(*reported - now);
    *reported = now;
}

// Rows of a set-returning built-in without arguments, called the way the
// executor calls one (value per call or materialized).
int64_t internal__count_rows(Oid function) {
    MemoryContext scratch =
        AllocSetContextCreate(CurrentMemoryContext, "wendrel session probe", ALLOCSET_SMALL_SIZES);
    MemoryContext old = MemoryContextSwitchTo(scratch);
    FmgrInfo flinfo;
    fmgr_info(function, &flinfo);
    ExprContext *econtext = CreateStandaloneExprContext();
    ReturnSetInfo rsinfo;
    memset(&rsinfo, 0, sizeof rsinfo);
    rsinfo.type = T_ReturnSetInfo;
    rsinfo.econtext = econtext;
    rsinfo.allowedModes = SFRM_ValuePerCall | SFRM_Materialize;
    rsinfo.returnMode = SFRM_ValuePerCall;
    LOCAL_FCINFO(fcinfo, 0);
    InitFunctionCallInfoData(*fcinfo, &flinfo, 0, InvalidOid, nullptr,
                             reinterpret_cast<Node *>(&rsinfo));
    int64_t rows = 0;
    for (;;) {
        fcinfo->isnull = false;
        rsinfo.isDone = ExprSingleResult;
        (void)FunctionCallInvoke(fcinfo);
        if (rsinfo.returnMode == SFRM_Materialize) {
            rows = rsinfo.setResult ? tuplestore_tuple_count(rsinfo.setResult) : 0;
            break;
        }
        if (rsinfo.isDone == ExprEndResult)
            break;
        ++rows;
    }
    FreeExprContext(econtext, true);
    MemoryContextSwitchTo(old);
    MemoryContextDelete(scratch);
    return rows;
}

// Between transactions every advisory lock this backend holds is a session
// lock.  Advisory locks never take the fast path, so this backend's entries
// in the shared lock table list them all.
int64_t internal__session_advisory_locks() {
    int64_t held = 0;
    for (int i = 0; i < NUM_LOCK_PARTITIONS; ++i) {
        LWLock *partition = LockHashPartitionLockByIndex(i);
        LWLockAcquire(partition, LW_SHARED);
        dlist_head *list = &MyProc->myProcLocks[i];
        for (dlist_node *node = list->head.next; node != nullptr && node != &list->head;
             node = node->next) {
            PROCLOCK *proclock = wd_container_of(node, PROCLOCK, procLink);
            if (proclock->tag.myLock->tag.locktag_type == LOCKTAG_ADVISORY)
                held += pg_popcount32(proclock->holdMask);
        }
        LWLockRelease(partition);
    }
    return held;
}

// Between transactions only held cursors exist; names of those closed since
// are forgotten.
int64_t internal__held_portals() {
    List *alive = NIL;
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    ListCell *cell;
    foreach (cell, g_held_portal_names) {
        char *name = static_cast<char *>(lfirst(cell));
        if (GetPortalByName(name) != nullptr)
            alive = lappend(alive, name);
        else
            pfree(name);
    }
    list_free(g_held_portal_names);
    g_held_portal_names = alive;
    MemoryContextSwitchTo(old);
    return list_length(alive);
}

void internal__look_between_transactions() {
    report_session_settings();
    if (g_listen_changed) {
        g_listen_changed = false;
        internal__report(&g_listen_reported, internal__count_rows(F_PG_LISTENING_CHANNELS),
                         after_listen_commit_hook, after_unlisten_commit_hook);
    }
    internal__report(&g_advisory_reported, internal__session_advisory_locks(),
                     after_session_advisory_lock_hook, after_session_advisory_unlock_hook);
    internal__report(&g_connections_reported, count_own_connections(),
                     after_open_own_connection_hook, after_close_own_connection_hook);
    internal__report(&g_replication_reported, count_replication_state(),
                     after_take_replication_state_hook, after_give_back_replication_state_hook);
    note_temporary_schema();
    if (g_held_portal_names != NIL || g_portals_reported != 0)
        internal__report(&g_portals_reported, internal__held_portals(), after_hold_portal_hook,
                         after_drop_hold_portal_hook);
    // A Close message runs outside any transaction, and a transaction that
    // aborted could not count: a short transaction of its own counts them
    // (at its commit, like any other).
    if (g_prepared_changed && !IsTransactionOrTransactionBlock()) {
        MemoryContext old = CurrentMemoryContext;
        StartTransactionCommand();
        CommitTransactionCommand();
        MemoryContextSwitchTo(old);
    }
}

void internal__before_ready_for_query() {
    switch (TransactionBlockStatusCode()) {
    case 'T':
        // An open block keeps its level until it ends.
        open_level_if_needed();
        break;
    case 'I': internal__look_between_transactions(); break;
    default: break;
    }
    if (before_emit_ready_for_query_hook)
        before_emit_ready_for_query_hook();
}

int internal__putmessage(char type, const char *body, size_t length) {
    if (type == PqMsg_ReadyForQuery)
        internal__before_ready_for_query();
    else if (type == PqMsg_ParseComplete || type == PqMsg_CloseComplete)
        note_prepared_changed();
    return g_stock_methods->putmessage(type, body, length);
}

}  // namespace

void note_listen_changed() { g_listen_changed = true; }

void note_prepared_changed() { g_prepared_changed = true; }

void note_held_portal(const char *name) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    g_held_portal_names = lappend(g_held_portal_names, pstrdup(name));
    MemoryContextSwitchTo(old);
}

void count_prepared_statements() {
    if (!g_prepared_changed)
        return;
    // Cleared first: a count that fails must not be tried again before every
    // ReadyForQuery.
    g_prepared_changed = false;
    internal__report(&g_prepared_reported, internal__count_rows(F_PG_PREPARED_STATEMENT),
                     after_store_prepared_statement_hook, after_drop_prepared_statement_hook);
}

void wrap_communication() {
    if (g_stock_methods != nullptr)
        return;
    g_stock_methods = PqCommMethods;
    g_wrapped_methods = *g_stock_methods;
    g_wrapped_methods.putmessage = internal__putmessage;
    PqCommMethods = &g_wrapped_methods;
}

}  // namespace wd_host
