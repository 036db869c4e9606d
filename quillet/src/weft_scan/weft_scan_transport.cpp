// When a remote scan may use the transport instead of postgres_fdw's libpq
// connection.  The transport's worker runs each query in a fresh
// transaction of its own on the serving node, with a snapshot of its own
// or the one postgres_fdw's remote transaction exported for it
// (weft_snapshot.hpp), so it must not serve a scan whose answer depends on
// more of postgres_fdw's remote transaction:
// - a transaction at repeatable read or serializable, where postgres_fdw
//   keeps one remote snapshot for the whole local transaction;
// - a transaction that already wrote (or locked rows) through a libpq
//   connection: the write is uncommitted on the serving node and visible
//   only to that connection.  Writes are tracked here for the whole
//   transaction: any statement that writes or locks rows and names a
//   foreign or partitioned table (partition routing reaches foreign
//   partitions that the statement does not name), and every utility
//   command but those that change no data or schema (COPY FROM, TRUNCATE
//   and DDL all count);
// - a plain role whose user mapping requires a password (postgres_fdw's
//   default): libpq refuses a mapping without one and makes the remote
//   node check the one it has; the transport checks no password (it trusts
//   the requesting node's word for who asks), so it serves plain roles only
//   where a superuser set password_required 'false' on the mapping, and
//   only as the remote role of its own name (the role may change its
//   mapping's user option itself);
// - a server whose database is not quillet.database: the serving node's
//   workers run in that database only;
// - rows or parameters whose values would not keep their meaning on
//   another node: types other than the server's own base, range and
//   multirange types (an enum value, a composite or an array of a user type
//   carries object ids of the node that made it), and the object
//   identifier types whose text is a name looked up where it is printed
//   (regclass, regtype, regrole and the others, aclitem), arrays of them
//   too;
// - columns whose type modifier the transport cannot apply as libpq's input
//   does (weft_typmod.hpp).
#include "weft_scan/weft_scan.hpp"

#include <initializer_list>

CRV_PG_BEGIN
#include "access/reloptions.h"
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "commands/defrem.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
CRV_PG_END

#include "foreign_servers/foreign.hpp"
#include "quillet.hpp"
#include "weft_scan/weft_conn.hpp"
#include "weft_scan/weft_snapshot.hpp"
#include "weft_scan/weft_typmod.hpp"

namespace quillet {

namespace {

ExecutorStart_hook_type prev_executor_start = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

// Set when this transaction wrote through libpq; reset at its end.
bool wrote_through_libpq = false;

bool names_remote_tables(const List *rtable) {
    ListCell *lc;
    foreach (lc, rtable) {
        const auto *rte = static_cast<const RangeTblEntry *>(lfirst(lc));
        if (rte->rtekind == RTE_RELATION &&
            (rte->relkind == RELKIND_FOREIGN_TABLE || rte->relkind == RELKIND_PARTITIONED_TABLE))
            return true;
    }
    return false;
}

void note_writes(QueryDesc *desc, int eflags) {
    const PlannedStmt *stmt = desc->plannedstmt;
    if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) != 0)
        return;
    bool writes = stmt->commandType != CMD_SELECT || stmt->rowMarks != NIL || stmt->hasModifyingCTE;
    if (writes && names_remote_tables(stmt->rtable))
        wrote_through_libpq = true;
}

void weft_scan_executor_start(QueryDesc *desc, int eflags) {
    note_writes(desc, eflags);
    if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) == 0)
        WeftScanCountStatement(nullptr);
    if (prev_executor_start != nullptr)
        prev_executor_start(desc, eflags);
    else
        standard_ExecutorStart(desc, eflags);
}

// Utility commands that change no table's data or schema by themselves
// (what they run goes through the executor and is judged there).
bool changes_nothing(const Node *tree) {
    switch (nodeTag(tree)) {
    case T_TransactionStmt:
    case T_VariableSetStmt:
    case T_VariableShowStmt:
    case T_DeclareCursorStmt:
    case T_FetchStmt:
    case T_ClosePortalStmt:
    case T_PrepareStmt:
    case T_ExecuteStmt:
    case T_DeallocateStmt:
    case T_ExplainStmt:
    case T_DoStmt:
    case T_CallStmt:
    case T_ConstraintsSetStmt:
    case T_NotifyStmt:
    case T_ListenStmt:
    case T_UnlistenStmt:
    case T_LoadStmt:
    case T_CheckPointStmt: return true;
    case T_CopyStmt: return !castNode(CopyStmt, tree)->is_from;
    default: return false;
    }
}

void weft_scan_process_utility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *query_env, DestReceiver *dest,
                               QueryCompletion *qc) {
    if (!changes_nothing(pstmt->utilityStmt))
        wrote_through_libpq = true;
    bool counted = WeftScanCountStatement(pstmt->utilityStmt);
    if (counted)
        WeftScanUtilityRuns(true);
    PG_TRY();
    {
        if (prev_process_utility != nullptr)
            prev_process_utility(pstmt, query_string, read_only_tree, context, params, query_env,
                                 dest, qc);
        else
            standard_ProcessUtility(pstmt, query_string, read_only_tree, context, params, query_env,
                                    dest, qc);
    }
    PG_FINALLY();
    {
        if (counted)
            WeftScanUtilityRuns(false);
    }
    PG_END_TRY();
}

void forget_writes(XactEvent event, void *) {
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT ||
        event == XACT_EVENT_PARALLEL_COMMIT || event == XACT_EVENT_PARALLEL_ABORT ||
        event == XACT_EVENT_PREPARE) {
        wrote_through_libpq = false;
        WeftScanForgetSnapshots();
    }
}

// Built-in types whose values are object ids of the node that holds them,
// printed as that node's names.
bool names_local_objects(Oid type) {
    switch (type) {
    case REGCLASSOID:
    case REGTYPEOID:
    case REGPROCOID:
    case REGPROCEDUREOID:
    case REGOPEROID:
    case REGOPERATOROID:
    case REGCONFIGOID:
    case REGDICTIONARYOID:
    case REGNAMESPACEOID:
    case REGROLEOID:
    case REGCOLLATIONOID:
    case ACLITEMOID: return true;
    default: return false;
    }
}

bool travels_intact(Oid type) {
    if (type >= FirstGenbkiObjectId || names_local_objects(type))
        return false;
    Oid element = get_element_type(type);
    if (OidIsValid(element) && !travels_intact(element))
        return false;
    char kind = get_typtype(type);
    return kind == TYPTYPE_BASE || kind == TYPTYPE_RANGE || kind == TYPTYPE_MULTIRANGE;
}

// The options of user's mapping for server, or of PUBLIC's.  Without either
// the scan fails at its start as over libpq; nothing to judge here then.
bool find_mapping_options(Oid user, Oid server, List **options) {
    for (Oid who : {user, InvalidOid}) {
        HeapTuple tuple =
            SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(who), ObjectIdGetDatum(server));
        if (!HeapTupleIsValid(tuple))
            continue;
        bool isnull;
        Datum datum =
            SysCacheGetAttr(USERMAPPINGUSERSERVER, tuple, Anum_pg_user_mapping_umoptions, &isnull);
        *options = isnull ? NIL : untransformRelOptions(datum);
        ReleaseSysCache(tuple);
        return true;
    }
    return false;
}

// postgres_fdw's rule for plain roles: a password is required unless a
// superuser set password_required 'false'.  The transport checks none.
bool mapping_requires_password(Oid user, List *options) {
    if (superuser_arg(user))
        return false;
    ListCell *lc;
    foreach (lc, options) {
        auto *def = static_cast<DefElem *>(lfirst(lc));
        if (strcmp(def->defname, "password_required") == 0)
            return defGetBoolean(def);
    }
    return true;
}

const char *option_value(List *options, const char *name) {
    ListCell *lc;
    foreach (lc, options) {
        auto *def = static_cast<DefElem *>(lfirst(lc));
        if (strcmp(def->defname, name) == 0)
            return defGetString(def);
    }
    return nullptr;
}

// A plain role may change its own mapping's user option (postgres_fdw lets
// it), and password_required 'false' stays: over libpq the remote node's
// authentication still decides who the other role is, the transport's
// worker would simply run as it.  So a plain role is served only as itself.
bool maps_to_another_role(Oid user, List *mapping) {
    if (superuser_arg(user))
        return false;
    const char *remote = option_value(mapping, "user");
    return remote != nullptr && strcmp(remote, GetUserNameFromId(user, false)) != 0;
}

// The database libpq would connect to: the server's dbname, else libpq's
// default, the remote user's name.
bool server_database_is_quillets(Oid user, Oid server, List *mapping) {
    const char *dbname = option_value(GetForeignServer(server)->options, "dbname");
    if (dbname == nullptr)
        dbname = option_value(mapping, "user");
    if (dbname == nullptr)
        dbname = GetUserNameFromId(user, false);
    return quillet_dbname != nullptr && strcmp(dbname, quillet_dbname) == 0;
}

}  // namespace

const char *WeftScanLibpqReason(Oid server, Oid user, TupleDesc stream_desc,
                                const List *param_exprs) {
    if (!weftIsEnabled())
        return "quillet.query_engine_mode is none";
    // A plan made while the server had a weft_port outlives it only until
    // the invalidation; checked again here all the same.
    int weft_port = -1;
    char *host = nullptr;
    (void)GetForeignServerOpts(server, &host, nullptr, &weft_port, true);
    if (weft_port <= 0)
        return "server has no weft_port";
    if (ServerNamesSeveralHosts(host))
        return "server names several hosts";
    if (IsolationUsesXactSnapshot())
        return "repeatable read or serializable transaction";
    if (wrote_through_libpq)
        return "transaction already wrote";
    List *mapping = NIL;
    if (!find_mapping_options(user, server, &mapping))
        return nullptr;  // refused at the scan's start, as over libpq
    if (mapping_requires_password(user, mapping))
        return "user mapping requires a password";
    if (maps_to_another_role(user, mapping))
        return "user mapping names another remote role";
    if (!server_database_is_quillets(user, server, mapping))
        return "server's database is not quillet.database";
    for (int i = 0; i < stream_desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(stream_desc, i);
        if (!travels_intact(att->atttypid))
            return psprintf("column of type %s", format_type_be(att->atttypid));
        if (WeftTypmodNeedsLibpq(att->atttypid, att->atttypmod))
            return psprintf("column of type %s",
                            format_type_with_typemod(att->atttypid, att->atttypmod));
    }
    ListCell *lc;
    foreach (lc, param_exprs) {
        Oid type = exprType(static_cast<const Node *>(lfirst(lc)));
        if (!travels_intact(type))
            return psprintf("parameter of type %s", format_type_be(type));
    }
    return nullptr;
}

void InstallWeftScanWriteTracking() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = weft_scan_executor_start;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = weft_scan_process_utility;
    RegisterXactCallback(forget_writes, nullptr);
}

}  // namespace quillet
