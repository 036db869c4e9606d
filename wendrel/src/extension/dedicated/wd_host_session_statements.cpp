// Session state changed by statements: temporary relations and setseed()
// calls through the object-access hook, everything else through
// ProcessUtility.  The hooks are called after the statement succeeded, inside
// its transaction (setseed's as the call is set up).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "parser/analyze.h"
#include "utils/fmgroids.h"
#include "utils/guc_tables.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
CRV_PG_END

#include <string.h>

#include "extension/dedicated/wd_host_session.hpp"
#include "extension/dedicated/wd_host_reported_names.hpp"
#include "extension/dedicated/wd_host_session_internal.hpp"
#include "extension/dedicated/wd_host_settings_walk.hpp"
#include "host/utility_chain.hpp"

namespace wd_host {

namespace {

object_access_hook_type prev_object_access = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

void internal__call(void_hook hook) {
    if (hook) {
        open_level_if_needed();
        hook();
    }
}

void internal__call(name_hook hook, const char *name) {
    if (hook) {
        open_level_if_needed();
        hook(name);
    }
}

// A relation just created is not visible to catalog lookups before the next
// command; its relation-cache entry already is.
bool internal__created_temporary(Oid relation_id) {
    Relation rel = RelationIdGetRelation(relation_id);
    if (rel == nullptr)
        return false;
    bool temporary = rel->rd_rel->relpersistence == RELPERSISTENCE_TEMP;
    RelationClose(rel);
    return temporary;
}

void internal__raise_for_good() {
    if (dedicated_raise_flag_impl_fptr)
        dedicated_raise_flag_impl_fptr(k_raise_for_good);
}

void internal__object_access(ObjectAccessType access, Oid class_id, Oid object_id, int sub_id,
                             void *arg) {
    if (prev_object_access)
        prev_object_access(access, class_id, object_id, sub_id, arg);
    if (!isWendrel() || sub_id != 0)
        return;  // sub_id names a column
    // setseed() fixes what random() returns for the rest of the session and
    // no statement brings back an unpredictable sequence.  Caught where the
    // executor (or a fast-path call) sets the call up, it is caught however
    // it was reached: a statement, a PL/pgSQL body, an inlined SQL function.
    if (access == OAT_FUNCTION_EXECUTE) {
        if (class_id == ProcedureRelationId && object_id == F_SETSEED)
            internal__raise_for_good();
        return;
    }
    if (access == OAT_POST_CREATE || access == OAT_DROP)
        note_object_changed(class_id);
    if (class_id != RelationRelationId)
        return;
    if (access == OAT_POST_CREATE && internal__created_temporary(object_id))
        internal__call(temporary_rel_created_hook);
    else if (access == OAT_DROP && get_rel_persistence(object_id) == RELPERSISTENCE_TEMP)
        internal__call(temporary_rel_deleted_hook);
}

void internal__report_set(const char *name) {
    if (!after_set_session_command_hook)
        return;
    // The parser keeps the case of a quoted name.
    char *lowered = lowerstr(name);
    // Kept before the tracking hears it: RESET ALL reports the names kept.
    remember_reported_name(lowered);
    internal__call(after_set_session_command_hook, lowered);
    pfree(lowered);
}

// Variables that describe the current transaction only: a value they keep
// after it ended is never used again.
bool internal__transaction_only(const char *name) {
    return strcmp(name, "transaction_isolation") == 0 ||
           strcmp(name, "transaction_read_only") == 0 ||
           strcmp(name, "transaction_deferrable") == 0;
}

// SET session_authorization (the pooler's own hand-over among others) sets
// the role back to none as the session's own value: no role is then in
// force and the session user, which the pooler replays, decides.  A role
// the client SET stays tracked from its SET ROLE.
bool internal__role_left_by_authorization(const config_generic *variable) {
    if (variable->vartype != PGC_STRING || strcmp(variable->name, "role") != 0)
        return false;
    const char *value = *reinterpret_cast<const config_string *>(variable)->variable;
    return value != nullptr && strcmp(value, "none") == 0;
}

// A name reported as SET that names a variable RESET ALL resets, found as
// the server finds it (an old name of a variable included: SET sort_mem sets
// work_mem, and RESET ALL resets both names).
void internal__report_reset_one(const char *name) {
    const config_generic *variable = find_option(name, false, true, DEBUG1);
    if (variable != nullptr && !(variable->flags & GUC_NO_RESET_ALL))
        internal__call(after_reset_one_iteration_hook, name);
}

// What RESET ALL resets (and DISCARD ALL, which runs it), among the names a
// tracking can hold: those reported as SET.
void internal__report_reset_all() {
    if (after_reset_one_iteration_hook)
        for_each_reported_name(internal__report_reset_one);
}

void internal__variable_set(const VariableSetStmt *stmt) {
    switch (stmt->kind) {
    case VAR_SET_VALUE:
    case VAR_SET_CURRENT:
        if (!stmt->is_local)
            internal__report_set(stmt->name);
        break;
    case VAR_SET_DEFAULT:
    case VAR_RESET:
        if (!stmt->is_local)
            internal__call(after_reset_one_iteration_hook, stmt->name);
        break;
    case VAR_RESET_ALL: internal__report_reset_all(); break;
    case VAR_SET_MULTI:
        // SET SESSION CHARACTERISTICS AS TRANSACTION ... sets the
        // default_transaction_* variables for the session.
        if (strcmp(stmt->name, "SESSION CHARACTERISTICS") == 0) {
            ListCell *cell;
            foreach (cell, stmt->args) {
                DefElem *item = lfirst_node(DefElem, cell);
                char *name = psprintf("default_%s", item->defname);
                internal__report_set(name);
                pfree(name);
            }
        }
        break;
    }
}

void internal__statement_done(Node *stmt) {
    switch (nodeTag(stmt)) {
    case T_VariableSetStmt: internal__variable_set(castNode(VariableSetStmt, stmt)); break;
    case T_ListenStmt:
    case T_UnlistenStmt: note_listen_changed(); break;
    case T_PrepareStmt:
    case T_DeallocateStmt: note_prepared_changed(); break;
    case T_DeclareCursorStmt: {
        const DeclareCursorStmt *declare = castNode(DeclareCursorStmt, stmt);
        if (declare->options & CURSOR_OPT_HOLD)
            note_held_portal(declare->portalname);
        break;
    }
    case T_LoadStmt:
        // A loaded library stays loaded: nothing gives the next client a
        // session without it.
        internal__raise_for_good();
        break;
    case T_DiscardStmt:
        if (castNode(DiscardStmt, stmt)->target == DISCARD_ALL) {
            // DISCARD ALL also resets the session authorization (and with
            // it the role), which RESET ALL leaves alone.
            internal__call(after_reset_one_iteration_hook, "session_authorization");
            internal__report_reset_all();
            note_listen_changed();
            note_prepared_changed();
            internal__call(discard_all_command_hook);
        }
        break;
    default: break;
    }
}

// Statements that open no connection themselves (those that run a plan
// mark the session at its start if it reaches a foreign table): the
// pooler's own hand-over and reset among them.
bool internal__opens_no_connection(const Node *stmt) {
    switch (nodeTag(stmt)) {
    case T_VariableSetStmt:
    case T_VariableShowStmt:
    case T_DiscardStmt:
    case T_TransactionStmt:
    case T_PrepareStmt:
    case T_ExecuteStmt:
    case T_DeallocateStmt:
    case T_DeclareCursorStmt:
    case T_FetchStmt:
    case T_ClosePortalStmt:
    case T_ListenStmt:
    case T_UnlistenStmt:
    case T_NotifyStmt: return true;
    default: return false;
    }
}

bool internal__changes_session(const Node *stmt) {
    switch (nodeTag(stmt)) {
    case T_VariableSetStmt:
    case T_ListenStmt:
    case T_UnlistenStmt:
    case T_PrepareStmt:
    case T_DeallocateStmt:
    case T_DeclareCursorStmt:
    case T_LoadStmt:
    case T_DiscardStmt: return true;
    default: return false;
    }
}

void internal__process_utility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *query_env, DestReceiver *dest,
                               QueryCompletion *qc) {
    if (take_client_default(pstmt->utilityStmt))
        return;
    // LOAD, CREATE SUBSCRIPTION, COPY and TRUNCATE of a foreign table, ...
    if (!internal__opens_no_connection(pstmt->utilityStmt))
        note_connection_may_open();
    // A statement that is not read-only may be changed by its execution.
    Node *stmt = nullptr;
    if (isWendrel() && internal__changes_session(pstmt->utilityStmt))
        stmt = static_cast<Node *>(copyObjectImpl(pstmt->utilityStmt));
    crv::host::run_previous_utility(prev_process_utility, pstmt, query_string, read_only_tree,
                                    context, params, query_env, dest, qc);
    if (stmt != nullptr)
        internal__statement_done(stmt);
}

}  // namespace

void report_session_settings() {
    if (!after_set_session_command_hook)
        return;
    for_each_non_default_setting([](config_generic *variable) {
        if (variable->source == PGC_S_SESSION && !internal__transaction_only(variable->name) &&
            !internal__role_left_by_authorization(variable))
            internal__report_set(variable->name);
    });
}

void install_statement_hooks() {
    prev_object_access = object_access_hook;
    object_access_hook = internal__object_access;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = internal__process_utility;
}

}  // namespace wd_host
