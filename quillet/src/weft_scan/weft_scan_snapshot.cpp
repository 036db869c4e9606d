// One remote snapshot per server and user for the local transaction (see
// weft_snapshot.hpp).  The snapshot comes from postgres_fdw's own
// connection, so scans that stay on libpq in the same transaction see it
// too, and postgres_fdw's callbacks end it with the local transaction (on
// commit, abort, a lost connection or the backend's exit); no worker of the
// serving node is held for it.
#include "weft_scan/weft_snapshot.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/executor.h"
#include "libpq-fe.h"
#include "nodes/pg_list.h"
#include "tcop/pquery.h"
#include "utils/memutils.h"
#include "utils/portal.h"
CRV_PG_END

#include "pgfdw/pgfdw.hpp"

namespace quillet {

namespace {

struct TakenSnapshot {
    Oid server;
    Oid user;
    char *id;
};

// In TopTransactionContext; both reset when the transaction ends.
List *taken = NIL;
int statements = 0;
// Utility commands running now.  A statement run inside one is never
// alone: CALL and DO may commit and read on in a new transaction, whose
// first statement is then not the only one either.
int utility_depth = 0;

TakenSnapshot *find(Oid server, Oid user) {
    ListCell *lc;
    foreach (lc, taken) {
        auto *snapshot = static_cast<TakenSnapshot *>(lfirst(lc));
        if (snapshot->server == server && snapshot->user == user)
            return snapshot;
    }
    return nullptr;
}

// Opens (or joins) postgres_fdw's remote transaction of the scan's mapping,
// as the scan over libpq would, and exports its snapshot: at repeatable read
// that is the snapshot of the transaction's first read, earlier libpq
// scans' included.
char *export_snapshot(ForeignScan *kept, EState *estate) {
    PlanState *opener = ExecInitNode(&kept->scan.plan, estate, 0);
    PGconn *conn = StockScanConnection(castNode(ForeignScanState, opener));
    if (conn == nullptr)
        ereport(ERROR, (errmsg_internal("postgres_fdw's scan state has no connection")));
    const char *sql = "SELECT pg_catalog.pg_export_snapshot()";
    if (!PQsendQuery(conn, sql))
        pgfdw_report_error(ERROR, nullptr, conn, false, sql);
    PGresult *res = pgfdw_get_result(conn);
    char *volatile id = nullptr;
    PG_TRY();
    {
        if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1 || PQnfields(res) != 1)
            pgfdw_report_error(ERROR, res, conn, false, sql);
        id = MemoryContextStrdup(TopTransactionContext, PQgetvalue(res, 0, 0));
    }
    PG_FINALLY();
    {
        PQclear(res);
    }
    PG_END_TRY();
    ExecEndNode(opener);
    return id;
}

// EXECUTE of a prepared statement computes its parameters first, which may
// run statements of their own (a function, a domain's check).
bool executes_with_parameters(const Node *utility) {
    if (IsA(utility, ExplainStmt)) {
        const auto *query = castNode(Query, castNode(ExplainStmt, utility)->query);
        utility = query->commandType == CMD_UTILITY ? query->utilityStmt : nullptr;
    }
    return utility != nullptr && IsA(utility, ExecuteStmt) &&
           castNode(ExecuteStmt, utility)->params != NIL;
}

// The statement came in a simple Query message, whose transaction ends
// with it unless it is a transaction block.  Over the extended protocol the
// implicit transaction lasts until a Sync, and a pipeline may send more
// statements before it: none of them can know it is the only one.  A simple
// Query runs in an unnamed portal that pg_cursors does not show; Bind makes
// its portals visible there, the unnamed one too.
bool runs_from_simple_query() {
    return ActivePortal != nullptr && ActivePortal->name[0] == '\0' && !ActivePortal->visible;
}

}  // namespace

const char *WeftScanSnapshotOf(Oid server, Oid user) {
    const TakenSnapshot *snapshot = find(server, user);
    return snapshot != nullptr ? snapshot->id : nullptr;
}

bool WeftScanReadsAlone(bool alone_in_plan) {
    // Outside a transaction block, the first statement of its transaction
    // that nothing else runs in (a utility command running statements, as
    // DO does, counts first), sent alone in a simple Query.
    return alone_in_plan && !IsTransactionBlock() && statements <= 1 && utility_depth == 0 &&
           runs_from_simple_query();
}

const char *WeftScanShareSnapshot(ForeignScan *kept, Oid user, EState *estate, bool take) {
    Oid server = kept->fs_server;
    if (find(server, user) != nullptr)
        return nullptr;
    // A remote subtransaction cannot export its snapshot, and postgres_fdw
    // opens its transaction with a savepoint per local level.
    if (IsSubTransaction())
        return "first read of the server in the transaction inside a subtransaction";
    if (!take)
        return nullptr;
    char *id = export_snapshot(kept, estate);
    MemoryContext caller = MemoryContextSwitchTo(TopTransactionContext);
    auto *snapshot = static_cast<TakenSnapshot *>(palloc(sizeof(TakenSnapshot)));
    *snapshot = {server, user, id};
    taken = lappend(taken, snapshot);
    MemoryContextSwitchTo(caller);
    return nullptr;
}

bool WeftScanCountStatement(const Node *utility) {
    if (utility != nullptr && (IsA(utility, ExplainStmt) || IsA(utility, ExecuteStmt)) &&
        !executes_with_parameters(utility))
        return false;
    statements++;
    return true;
}

void WeftScanUtilityRuns(bool runs) { utility_depth += runs ? 1 : -1; }

void WeftScanForgetSnapshots() {
    taken = NIL;
    statements = 0;
}

}  // namespace quillet
