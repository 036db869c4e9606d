// The utility-statement flow.  Every utility statement of a group member
// passes QletProcessUtility: its routing row checks and prepares it, the
// coordinator decides whether its own text goes to every replication group,
// it runs locally, then on the other groups inside the same distributed
// transaction.  Companion hooks: parse analysis (per-statement state, the
// pre-promote filter), the planner (standby limits) and object access
// (extension drops).  Each hook chains to the one installed before it.
#include "quillet.hpp"
#include "global_tables/global_tables.hpp"
#include "catalog/meta.hpp"
#include "ddl/roles.hpp"
#include "ddl/routing.hpp"
#include "seams.hpp"
#include "sequences/sequence_runtime.hpp"
#include "pgfdw/stock_copy.hpp"
#include "sql_runner/sql.hpp"
#include "ddl/statement_handlers.hpp"
#include "weft/tracelog.hpp"
#include "host/utility_chain.hpp"

// Puts hooks around PostgreSQL's statement processing and carries a utility statement from parse
// analysis to the other groups. Parse analysis clears the callbacks' state and lets the
// statement's row record new state. The utility hook then makes its refusals and hands what passes
// IsRoutedStatement to route_statement, which fixes the order of callbacks, local run and
// broadcast; the rest runs locally straight away. A broadcast sends text, not the tree, so what a
// callback changes in the tree stays on this server. The pending password redaction is per-process
// state shared by the callbacks and the broadcast.
CRV_PG_BEGIN
#include "access/table.h"
#include "access/xact.h"
#include "access/xlog.h"
#include "catalog/pg_extension.h"
#include "commands/extension.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/planner.h"
#include "parser/analyze.h"
#include "tcop/utility.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// InstallRoutingHooks fills these four. Null means that no hook was there before, so the parse,
// planner and object access hooks test their pointer before calling it; for the planner, null
// leads to standard_planner.
ProcessUtility_hook_type prev_process_utility = nullptr;
post_parse_analyze_hook_type prev_post_parse_analyze = nullptr;
planner_hook_type prev_planner = nullptr;
object_access_hook_type prev_object_access = nullptr;

// The statement's own text: a query string with several statements
// broadcasts only the one at hand.
char *statement_text(const PlannedStmt *pstmt, const char *query) {
    // An unknown location (-1) counts as 0, and a length of 0 means up to the end of the string.
    // For the 22 characters of "SELECT 1; DROP TABLE t", location 9 and length 0 give 22 - 9 = 13
    // characters: the second statement with its leading space.
    int location = pstmt->stmt_location > 0 ? pstmt->stmt_location : 0;
    size_t available = strlen(query);
    // The location is clipped before it is subtracted from `available`: that subtraction is
    // unsigned, and a location past the end would wrap round to a huge length.
    if (static_cast<size_t>(location) > available)
        location = static_cast<int>(available);
    size_t len = pstmt->stmt_len > 0 ? static_cast<size_t>(pstmt->stmt_len) : available - location;
    if (len > available - location)
        len = available - location;
    return pnstrdup(query + location, len);
}

// Traces never show a password: statements that can carry one are traced
// without their text or tree.
bool may_hold_password(const Node *stmt, const char *text) {
    // These four kinds are hidden whatever their text says. For the others the word alone decides,
    // in upper or lower case, so a statement on a table named password_log is hidden too.
    switch (nodeTag(stmt)) {
    case T_CreateRoleStmt:
    case T_AlterRoleStmt:
    case T_CreateUserMappingStmt:
    case T_AlterUserMappingStmt: return true;
    default: return strcasestr(text, "password") != nullptr;
    }
}

constexpr const char *kHiddenText = "(not shown: it may hold a password)";

const char *traced_text(const Node *stmt, const char *text) {
    return may_hold_password(stmt, text) ? kHiddenText : text;
}

// A dump of the parse tree shows the statement's string values as well, so it is withheld by the
// same test as the text.
const char *traced_tree(const Node *stmt, const char *text) {
    return may_hold_password(stmt, text) ? kHiddenText : nodeToString(stmt);
}

// A handler may ask that a value of the statement (a password) be left out
// of the text sent to the other groups: the location of its option in the
// query string, or -1.
int broadcast_redaction = -1;
const char *broadcast_redaction_value = nullptr;  // NULL: PASSWORD NULL

// Turns an offset into the whole query string into one into the statement's text: an option at 30
// in a statement that starts at 20 sits at 10 of `text`. With no redaction pending, or an offset
// outside `text`, the result is an unchanged copy.
char *broadcast_text(const PlannedStmt *pstmt, const char *text) {
    int offset = broadcast_redaction - (pstmt->stmt_location > 0 ? pstmt->stmt_location : 0);
    if (broadcast_redaction < 0 || offset < 0 || static_cast<size_t>(offset) >= strlen(text))
        return pstrdup(text);
    return RedactPasswordAt(text, offset, broadcast_redaction_value);
}

// Local runs go through here and on to the utility hook installed before this one; calling
// standard_ProcessUtility directly would cut that hook out.
void run_utility(PlannedStmt *pstmt, const char *query, bool read_only_tree,
                 ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *env,
                 DestReceiver *dest, QueryCompletion *qc) {
    crv::host::run_previous_utility(prev_process_utility, pstmt, query, read_only_tree, context,
                                    params, env, dest, qc);
}

// PG_FINALLY puts the saved user and security context back on success and on error alike. An error
// then carries on to the caller, who already sees the original user again.
void run_password_copy(PlannedStmt *pstmt, const char *query, bool read_only_tree,
                       ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *env,
                       DestReceiver *dest, QueryCompletion *qc) {
    PasswordCopyState receiving;
    // Called before PG_TRY, so that EndGlobalUserPasswordCopy never gets a state that was not
    // filled in.
    BeginGlobalUserPasswordCopy(&receiving);
    PG_TRY();
    {
        run_utility(pstmt, query, read_only_tree, context, params, env, dest, qc);
    }
    PG_FINALLY();
    {
        EndGlobalUserPasswordCopy(&receiving);
    }
    PG_END_TRY();
}

// Sends the statement's text to the other groups; the servers that ran it
// outside the distributed transaction.
List *broadcast_statement(const PlannedStmt *pstmt, const char *text, int flags, List *undo) {
    // The redaction is applied once, before both the trace and the sending. The plain broadcast
    // answers NIL, as there is nothing to take back on any server.
    char *sent = broadcast_text(pstmt, text);
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] broadcasting stmt \"%s\"",
               traced_text(pstmt->utilityStmt, sent));
    if (undo != NIL)
        return BcstOrUndo(sent, flags, undo);
    Bcst(nullptr, sent, flags);
    return NIL;
}

// Runs the statement here after the other groups in `done` ran it; when it
// fails here, `undo` takes it back there.
void run_utility_or_undo(List *done, List *undo, int flags, PlannedStmt *pstmt, const char *query,
                         bool read_only_tree, ProcessUtilityContext context, ParamListInfo params,
                         QueryEnvironment *env, DestReceiver *dest, QueryCompletion *qc) {
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        run_utility(pstmt, query, read_only_tree, context, params, env, dest, qc);
    }
    PG_CATCH();
    {
        // The catch block starts in ErrorContext, where CopyErrorData must not put its copy, hence
        // the switch back. FlushErrorState then ends the error handling so that UndoOnServers can
        // run ordinary code, and once that returns the caller still gets the local refusal.
        MemoryContextSwitchTo(caller);
        ErrorData *refusal = CopyErrorData();
        FlushErrorState();
        UndoOnServers(done, undo, flags);
        ReThrowError(refusal);
    }
    PG_END_TRY();
}

// Whether the coordinator sends the statement to every group;
// `*by_broadcast_ddl` tells that quillet.broadcast_ddl made the decision.
bool decide_broadcast(const QletRoutingEntry *row, Node *stmt, const char *text,
                      bool *by_broadcast_ddl) {
    *by_broadcast_ddl = false;
    // On a server that is not the coordinator the statement stays local, whatever the settings
    // say.
    if (!IsCoordinator())
        return false;
    // broadcast_ddl brings sync_schema with it, and this function does not turn it off again:
    // bcst_needed below and the check_supported callbacks of later statements then run as well.
    if (broadcast_ddl && !sync_schema)
        sync_schema = true;
    bool decision = false;
    // A statement accepted here is not marked as decided by broadcast_ddl, so it goes out without
    // BCST_MANUAL_EXECUTION even while that setting is on.
    if (sync_schema && row != nullptr && row->bcst_needed != nullptr && row->bcst_needed(stmt)) {
        (void)CheckExtensionVersion(false);
        decision = true;
    }
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] QletProcessUtility() considering broadcast of \"%s\": %d %d",
               traced_text(stmt, text), sync_schema, decision);
    // The fallback for statements that bcst_needed did not claim. A row with its own bcst_allowed
    // decides alone; a missing row or callback leaves it to the generic set. TRUNCATE, whose row
    // has no callbacks, goes the second way.
    if (!decision && broadcast_ddl) {
        if (row != nullptr && row->bcst_allowed != nullptr)
            decision = row->bcst_allowed(stmt);
        else
            decision = InGenericBroadcastSet(nodeTag(stmt));
        *by_broadcast_ddl = decision;
    }
    return decision;
}

// Takes one statement through its row: prepare_state, check_supported, the broadcast decision,
// pre_exec, the local run and the broadcast in either order, post_exec, reset. A statement kind
// without a row passes through too, as a transactional one without callbacks.
void route_statement(PlannedStmt *pstmt, const char *query, bool read_only_tree,
                     ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *env,
                     DestReceiver *dest, QueryCompletion *qc, const char *text) {
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] QLETProcessUtility stmt %s, node %s, coordinator %d",
               traced_text(pstmt->utilityStmt, text), traced_tree(pstmt->utilityStmt, text),
               IsCoordinator());
    // Callbacks may rewrite the statement: never the caller's cached tree.
    if (read_only_tree)
        pstmt = static_cast<PlannedStmt *>(copyObjectImpl(pstmt));
    // Read after the copy, so that the callbacks and the local run work on the same tree.
    Node *stmt = pstmt->utilityStmt;
    const QletRoutingEntry *row = FindRoutingEntry(nodeTag(stmt));

    // prepare_state runs whatever sync_schema says, while check_supported is skipped when it is
    // off.
    if (row != nullptr && row->prepare_state != nullptr)
        row->prepare_state(stmt);
    if (sync_schema && row != nullptr && row->check_supported != nullptr)
        row->check_supported(stmt);
    bool transactional =
        row == nullptr || row->is_transactional == nullptr || row->is_transactional(stmt);
    bool by_broadcast_ddl;
    // Cleared after prepare_state and check_supported, so a redaction set by those two is lost.
    // One set from bcst_needed up to skip_exec reaches the broadcast, and one set during the
    // decision below also keeps the password from being hashed.
    broadcast_redaction = -1;
    broadcast_redaction_value = nullptr;
    bool broadcast = decide_broadcast(row, stmt, text, &by_broadcast_ddl);
    // A local role's password is sent hashed (a global user's goes as data).
    if (broadcast && broadcast_redaction < 0 &&
        (IsA(stmt, CreateRoleStmt) || IsA(stmt, AlterRoleStmt)))
        HashBroadcastPassword(stmt);
    // While this is on, IsRoutedStatement is false: utility statements nested in this one run
    // locally, are not broadcast a second time and cannot disturb the pending redaction.
    SetBroadcastInProgress(broadcast);

    if (row != nullptr && row->pre_exec != nullptr)
        row->pre_exec(stmt);
    // A true result means that the callback did the local work; the broadcast and post_exec still
    // follow.
    bool executed = row != nullptr && row->skip_exec != nullptr && row->skip_exec(stmt);
    int flags = transactional ? BCST_ASYNC : BCST_NON_TRANSACTIONAL;
    if (by_broadcast_ddl)
        flags |= BCST_MANUAL_EXECUTION;
    // Collected while the object still exists: after DROP TABLESPACE has run, there would be
    // nothing left to rebuild it from. A transactional statement needs no such commands, since
    // aborting the distributed transaction takes it back.
    List *undo = broadcast && !transactional && row != nullptr && row->undo_commands != nullptr
                     ? row->undo_commands(stmt)
                     : NIL;
    // A row that asks to broadcast first but yields no undo commands falls back to local first. A
    // row with broadcast_first must also set short_name, which is called below without a null
    // test.
    bool first = undo != NIL && row->broadcast_first;
    if (first) {
        // The server's own refusal comes before any group runs it.
        PreventInTransactionBlock(context == PROCESS_UTILITY_TOPLEVEL, row->short_name(stmt));
        List *done = broadcast_statement(pstmt, text, flags, undo);
        if (!executed)
            run_utility_or_undo(done, undo, flags, pstmt, query, read_only_tree, context, params,
                                env, dest, qc);
    } else if (!executed) {
        // Local first: an error here leaves the function before any other group has been sent the
        // text.
        run_utility(pstmt, query, read_only_tree, context, params, env, dest, qc);
    }
    // A transactional broadcast takes the locks beforehand, a non-transactional one goes without
    // them. The returned servers are dropped, because the local run that might have needed them is
    // over.
    if (broadcast && !first) {
        if (transactional)
            QLET_TakeLocks();
        (void)broadcast_statement(pstmt, text, flags, undo);
    }
    // Runs for statements that stayed local too, and before the reset, which would wipe any state
    // the callback still needs.
    if (row != nullptr && row->post_exec != nullptr)
        row->post_exec(stmt);
    ResetRoutingState();
    SetBroadcastInProgress(false);
}

// The refusals come before the local run and the broadcast, so a refused statement has changed
// nothing on any group. The COPY and TRUNCATE bookkeeping applies to routed and unrouted
// statements alike.
void QletProcessUtility(PlannedStmt *pstmt, const char *query, bool read_only_tree,
                        ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *env,
                        DestReceiver *dest, QueryCompletion *qc) {
    char *text = statement_text(pstmt, query);
    if (WeftTraceEnabled(TRACE_QUERY)) {
        // IsExtensionInstalled is asked inside a transaction only; outside one the trace prints 0
        // in its place.
        bool in_xact = IsTransactionState();
        WEFT_TRACE(
            TRACE_QUERY,
            "[%s%s%s] QletProcessUtility() fired: %d %d %d %d fdw%d u%d %d\n    STATEMENT: %s",
            !in_xact, in_xact ? !IsExtensionInstalled() : 0, MyRgid == -1, IsBroadcastInProgress(),
            IsRemoteDDLProcessing(), InUtilityScript(), creating_extension,
            traced_text(pstmt->utilityStmt, text));
    }
    // This COPY leaves before the refusals and the routing: it runs once, on this server, under
    // the switched user.
    if (IsTransactionState() && IsExtensionInstalled() &&
        IsGlobalUserPasswordCopy(pstmt->utilityStmt)) {
        run_password_copy(pstmt, query, read_only_tree, context, params, env, dest, qc);
        pfree(text);
        return;
    }
    if (IsA(pstmt->utilityStmt, CopyStmt) && IsTransactionState() && IsExtensionInstalled())
        RefuseCopyDrawingGlobalSequences(castNode(CopyStmt, pstmt->utilityStmt));
    if (IsTransactionState() && IsExtensionInstalled()) {
        RefuseShippingTriggerChange(pstmt->utilityStmt);
        RefuseReplicaRoleWrites(pstmt->utilityStmt);
        if (IsA(pstmt->utilityStmt, CallStmt))
            RewriteNextvalCalls(
                reinterpret_cast<Node *>(castNode(CallStmt, pstmt->utilityStmt)->funcexpr));
        else if (IsA(pstmt->utilityStmt, ExecuteStmt))
            RefuseExecuteDrawingGlobalSequences(castNode(ExecuteStmt, pstmt->utilityStmt));
        else
            RefuseDdlDrawingGlobalSequences(pstmt->utilityStmt);
    }
    // Set before PG_TRY and not changed inside it, so its value still holds in PG_CATCH after the
    // long jump. The list is checked once the statement succeeds and forgotten when it fails.
    List *followed = NIL;
    if (IsA(pstmt->utilityStmt, CopyStmt) && IsTransactionState() && IsExtensionInstalled())
        followed = pgfdw::FollowCopyWrites(castNode(CopyStmt, pstmt->utilityStmt));
    // Utility statements nest, for example through triggers and functions. The options of the
    // statement around this one are kept here and put back at the end.
    TruncateOptions outer_truncate = NoteTruncateOptions(pstmt->utilityStmt);
    PG_TRY();
    {
        // Statements inside a running broadcast or an extension script, and those on a server that
        // belongs to no group, take the second branch.
        if (IsRoutedStatement())
            route_statement(pstmt, query, read_only_tree, context, params, env, dest, qc, text);
        else
            run_utility(pstmt, query, read_only_tree, context, params, env, dest, qc);
    }
    PG_CATCH();
    {
        pgfdw::ForgetCopyWritesFollowed(followed);
        PG_RE_THROW();
    }
    PG_END_TRY();
    pgfdw::CheckCopyWritesFollowed(followed);
    if (IsA(pstmt->utilityStmt, TruncateStmt) && IsTransactionState() && IsExtensionInstalled())
        pgfdw::FollowTruncateWrites(castNode(TruncateStmt, pstmt->utilityStmt));
    // RESET ALL keeps the proof (this layer's own connections reset their
    // settings), DISCARD ALL does not: it is a pooler's hand-over.
    if (IsA(pstmt->utilityStmt, DiscardStmt) &&
        castNode(DiscardStmt, pstmt->utilityStmt)->target == DISCARD_ALL)
        ForgetRemotePart();
    RestoreTruncateOptions(outer_truncate);
    pfree(text);
}

// Runs for every analysed query, not for utility statements alone, so the pre-promote filter sees
// a SELECT as well.
void QletPostParseAnalyzeHook(ParseState *pstate, Query *query, JumbleState *jstate) {
    if (pre_promote_mode && IsTransactionState() && !IsKeelDatabase())
        QletCheckCommandAllowedPrePromote(query);
    if (query->commandType == CMD_UTILITY && query->utilityStmt != nullptr && IsRoutedStatement()) {
        // State left by a statement that was analysed but not run, or that failed before the reset
        // in route_statement, must not reach this one.
        ResetRoutingState();
        const QletRoutingEntry *row = FindRoutingEntry(nodeTag(query->utilityStmt));
        if (row != nullptr && row->post_analyze != nullptr)
            row->post_analyze(query->utilityStmt);
    }
    if (prev_post_parse_analyze != nullptr)
        prev_post_parse_analyze(pstate, query, jstate);
}

// A standby holds no consistent view of the other groups.
bool standby_reference_walker(Node *node, void *context) {
    if (node == nullptr)
        return false;
    if (IsA(node, RangeTblEntry)) {
        auto *rte = reinterpret_cast<RangeTblEntry *>(node);
        // Among the parts, just those that are foreign tables are refused; a part held in an
        // ordinary local table passes this test.
        if (rte->rtekind == RTE_RELATION &&
            (IsShardedRel(rte->relid) ||
             (rte->relkind == RELKIND_FOREIGN_TABLE && IsShardedRelPart(rte->relid))))
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("standby server cannot reference sharded tables or its parts")));
        // After rewriting, a view is a subquery entry that can still carry the view's relid and
        // relkind, so both kinds of entry are tested.
        if ((rte->rtekind == RTE_RELATION || rte->rtekind == RTE_SUBQUERY) &&
            rte->relkind == RELKIND_VIEW &&
            get_rel_namespace(rte->relid) == GetQuilletNamespace()) {
            char *name = get_rel_name(rte->relid);
            if (name != nullptr && strncmp(name, "gv_", 3) == 0)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("standby server cannot reference global views")));
        }
        // The entry's own subquery needs no visit here: query_tree_walker goes into it after this
        // call.
        return false;
    }
    // expression_tree_walker does not descend into a Query, so subqueries need this branch.
    // Without QTW_EXAMINE_RTES_BEFORE the walker would not be handed the range table entries, and
    // the checks above would never run.
    if (IsA(node, Query))
        return query_tree_walker(reinterpret_cast<Query *>(node), standby_reference_walker, context,
                                 QTW_EXAMINE_RTES_BEFORE);
    return expression_tree_walker(node, standby_reference_walker, context);
}

// The check comes before any planner sees the query. Its result is ignored because the walker
// reports a forbidden reference by raising an error, not by returning true.
PlannedStmt *QletPlannerHook(Query *query, const char *text, int cursor_options,
                             ParamListInfo params) {
    if (RecoveryInProgress() && IsRoutedStatement())
        (void)standby_reference_walker(reinterpret_cast<Node *>(query), nullptr);
    if (prev_planner != nullptr)
        return prev_planner(query, text, cursor_options, params);
    return standard_planner(query, text, cursor_options, params);
}

void QletObjectAccessHook(ObjectAccessType access, Oid class_id, Oid object_id, int sub_id,
                          void *arg) {
    // OAT_DROP arrives before the catalog row is removed, so the name can still be looked up and
    // an error stops the drop. The refusal is skipped when the statement is not routed, but the
    // invalidation below happens either way.
    if (class_id == ExtensionRelationId && (access == OAT_DROP || access == OAT_POST_ALTER)) {
        if (access == OAT_DROP && !IsExtensionDropAllowed() && IsRoutedStatement()) {
            char *name = get_extension_name(object_id);
            if (name != nullptr &&
                (strcmp(name, "quillet") == 0 || strcmp(name, "postgres_fdw") == 0))
                ereport(
                    ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("cannot drop \"%s\" extension, operation will be rolled back", name)));
        }
        // Every backend's extension-installed cache listens to this.
        Relation rel = table_open(ExtensionRelationId, AccessShareLock);
        // Other backends get the message when this transaction commits; a drop that is rolled back
        // sends them nothing.
        CacheInvalidateRelcache(rel);
        table_close(rel, AccessShareLock);
    }
    QletSequenceObjectAccess(access, class_id, object_id, sub_id, arg);
    if (prev_object_access != nullptr)
        prev_object_access(access, class_id, object_id, sub_id, arg);
}

}  // namespace

// Takes effect from the clearing in route_statement until the text is sent. The pointer is stored,
// not the string.
void SetBroadcastRedaction(int location, const char *value) {
    broadcast_redaction = location;
    broadcast_redaction_value = value;
}

// IsTransactionState stands first so that IsExtensionInstalled is asked inside a transaction only,
// as elsewhere here. In an aborted transaction block it is false, so the ROLLBACK that ends the
// block runs without routing.
bool IsRoutedStatement() {
    return IsTransactionState() && IsExtensionInstalled() && MyRgid != -1 &&
           !IsBroadcastInProgress() && !creating_extension;
}

// Must run once per process: a second call would save this library's own hooks as the previous
// ones, and each hook would then call itself without end.
void InstallRoutingHooks() {
    prev_object_access = object_access_hook;
    object_access_hook = QletObjectAccessHook;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = QletProcessUtility;
    prev_post_parse_analyze = post_parse_analyze_hook;
    post_parse_analyze_hook = QletPostParseAnalyzeHook;
    prev_planner = planner_hook;
    planner_hook = QletPlannerHook;
}

}  // namespace quillet
