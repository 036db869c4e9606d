// The executor side of a WeftScan: at start it decides between the
// transport and the kept ForeignScan (libpq); over the transport it sends
// postgres_fdw's remote SQL with the scan's parameters in binary form,
// reads rows back in batches of the scan's fetch size, and starts again on
// rescan; EXPLAIN shows postgres_fdw's lines and the transport chosen.
#include "weft_scan/weft_scan.hpp"

CRV_PG_BEGIN
#include "access/sysattr.h"
#include "catalog/pg_type.h"
#include "commands/explain.h"
#include "executor/executor.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "nodes/extensible.h"
#include "nodes/nodeFuncs.h"
#include "nodes/value.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
CRV_PG_END

#include "weft/weft_api.hpp"
#include "weft_scan/weft_conn.hpp"
#include "weft_scan/weft_snapshot.hpp"
#include "weft_scan/weft_typmod.hpp"

namespace quillet {

namespace {

// Positions in postgres_fdw's fdw_private of a scan.
const int PrivateSelectSql = 0;
const int PrivateRetrievedAttrs = 1;
const int PrivateFetchSize = 2;

struct WeftScanState {
    CustomScanState css;
    ForeignScan *foreign;      // the kept plan
    PlanState *libpq;          // its state when the scan runs over libpq
    PlanState *explain_only;   // its state made only to explain it
    const char *libpq_reason;  // null: the transport serves the scan
    const char *server_name;
    // Over the transport:
    WeftConnState *conn;
    const char *query;
    List *retrieved;
    int fetch_size;
    TupleDesc stream_desc;
    FmgrInfo *typmod_casts;  // the local columns' modifiers, per stream column
    List *params;            // ExprStates of the parameters
    FmgrInfo *param_send;
    const char **param_values;
    int *param_lengths;
    int nparams;
    MemoryContext rows_cxt;   // rows of the current batch
    MemoryContext batch_cxt;  // scratch of a fetch
    HeapTuple *rows;
    uint64_t nrows;
    uint64_t next_row;
    bool sent;
    bool eof;
};

WeftScanState *state_of(CustomScanState *node) { return reinterpret_cast<WeftScanState *>(node); }

// Row type of what the remote SQL returns, column by column.
TupleDesc make_stream_desc(TupleDesc scan_desc, const List *retrieved) {
    TupleDesc desc = CreateTemplateTupleDesc(list_length(retrieved));
    int column = 1;
    ListCell *lc;
    foreach (lc, retrieved) {
        int attno = lfirst_int(lc);
        if (attno > 0 && attno <= scan_desc->natts) {
            Form_pg_attribute att = TupleDescAttr(scan_desc, attno - 1);
            TupleDescInitEntry(desc, column, nullptr, att->atttypid, att->atttypmod, 0);
            TupleDescInitEntryCollation(desc, column, att->attcollation);
        } else if (attno == SelfItemPointerAttributeNumber) {
            TupleDescInitEntry(desc, column, nullptr, TIDOID, -1, 0);
        } else {
            ereport(ERROR, (errmsg_internal("remote scan retrieves attribute %d of a row of %d",
                                            attno, scan_desc->natts)));
        }
        column++;
    }
    return desc;
}

void prepare_transport(WeftScanState *st, EState *estate) {
    ForeignScan *fs = st->foreign;
    Oid userid = OidIsValid(fs->checkAsUser) ? fs->checkAsUser : GetUserId();
    st->conn = weftOpenConnection(GetUserMapping(userid, fs->fs_server));
    st->server_name = GetForeignServer(fs->fs_server)->servername;
    st->typmod_casts = WeftTypmodCasts(st->stream_desc);
    st->nparams = list_length(fs->fdw_exprs);
    st->params = ExecInitExprList(fs->fdw_exprs, &st->css.ss.ps);
    st->param_send = static_cast<FmgrInfo *>(palloc0(sizeof(FmgrInfo) * (st->nparams + 1)));
    st->param_values = static_cast<const char **>(palloc0(sizeof(char *) * (st->nparams + 1)));
    st->param_lengths = static_cast<int *>(palloc0(sizeof(int) * (st->nparams + 1)));
    int i = 0;
    ListCell *lc;
    foreach (lc, fs->fdw_exprs) {
        Oid send;
        bool varlena;
        getTypeBinaryOutputInfo(exprType(static_cast<Node *>(lfirst(lc))), &send, &varlena);
        fmgr_info(send, &st->param_send[i++]);
    }
    st->rows_cxt =
        AllocSetContextCreate(estate->es_query_cxt, "weft scan rows", ALLOCSET_DEFAULT_SIZES);
    st->batch_cxt =
        AllocSetContextCreate(estate->es_query_cxt, "weft scan batch", ALLOCSET_SMALL_SIZES);
}

// The rows carry NULL in every column the remote SQL does not read, NOT NULL
// ones too.  As for a ForeignScan, the scan's row type must not promise
// otherwise: JIT-compiled deforming trusts attnotnull and would read such a
// row past its end.  The quals and projection are made again for that type.
void distrust_not_null(CustomScanState *node) {
    auto *plan = reinterpret_cast<CustomScan *>(node->ss.ps.plan);
    if (plan->custom_scan_tlist != NIL || node->ss.ss_currentRelation == nullptr)
        return;
    TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
    TupleDesc trusted = slot->tts_tupleDescriptor;
    TupleDesc copy = CreateTupleDescCopy(trusted);
    slot->tts_tupleDescriptor = copy;
    ReleaseTupleDesc(trusted);
    node->ss.ps.scandesc = copy;
    ExecAssignScanProjectionInfoWithVarno(&node->ss, plan->scan.scanrelid);
    node->ss.ps.qual = ExecInitQual(plan->scan.plan.qual, &node->ss.ps);
}

void begin(CustomScanState *node, EState *estate, int eflags) {
    WeftScanState *st = state_of(node);
    ForeignScan *fs = st->foreign;
    st->query = strVal(list_nth(fs->fdw_private, PrivateSelectSql));
    st->retrieved = static_cast<List *>(list_nth(fs->fdw_private, PrivateRetrievedAttrs));
    st->fetch_size = intVal(list_nth(fs->fdw_private, PrivateFetchSize));
    if (st->fetch_size <= 0)
        st->fetch_size = 100;
    // The rows of one batch are held at once (the stream's store keeps the
    // rest and spills to disk).
    st->fetch_size = Min(st->fetch_size, static_cast<int>(WEFT_MAX_BATCH_ROWS));
    TupleDesc scan_desc = node->ss.ss_ScanTupleSlot->tts_tupleDescriptor;
    st->stream_desc = make_stream_desc(scan_desc, st->retrieved);
    Oid userid = OidIsValid(fs->checkAsUser) ? fs->checkAsUser : GetUserId();
    st->libpq_reason = WeftScanLibpqReason(fs->fs_server, userid, st->stream_desc, fs->fdw_exprs);
    // A scan that is not its transaction's only access to the server reads
    // with the snapshot postgres_fdw's remote transaction holds.
    if (st->libpq_reason == nullptr &&
        !WeftScanReadsAlone(WeftScanAloneInPlan(reinterpret_cast<CustomScan *>(node->ss.ps.plan))))
        st->libpq_reason =
            WeftScanShareSnapshot(fs, userid, estate, (eflags & EXEC_FLAG_EXPLAIN_ONLY) == 0);
    if (st->libpq_reason != nullptr) {
        st->libpq = ExecInitNode(&fs->scan.plan, estate, eflags);
        return;
    }
    if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) != 0)
        return;
    distrust_not_null(node);
    prepare_transport(st, estate);
}

void send_request(WeftScanState *st) {
    ExprContext *econtext = st->css.ss.ps.ps_ExprContext;
    MemoryContext caller = MemoryContextSwitchTo(econtext->ecxt_per_tuple_memory);
    int i = 0;
    ListCell *lc;
    foreach (lc, st->params) {
        bool isnull;
        Datum value = ExecEvalExpr(static_cast<ExprState *>(lfirst(lc)), econtext, &isnull);
        if (isnull) {
            st->param_values[i] = nullptr;
            st->param_lengths[i] = -1;
        } else {
            bytea *bytes = SendFunctionCall(&st->param_send[i], value);
            st->param_values[i] = VARDATA(bytes);
            st->param_lengths[i] = static_cast<int>(VARSIZE(bytes) - VARHDRSZ);
        }
        i++;
    }
    MemoryContextSwitchTo(caller);
    // The same remote SQL comes again (rescans, prepared statements, other
    // sessions): the serving worker keeps its plan (quillet.plan_cache_mem),
    // which the server revalidates when the table changes.
    weftSendQuery(st->conn, st->query, st->nparams, st->param_values, st->param_lengths, true,
                  st->stream_desc, st->css.ss.ps.state->es_query_cxt, st->fetch_size);
    st->sent = true;
}

void fetch_more(WeftScanState *st) {
    MemoryContextReset(st->rows_cxt);
    st->nrows = st->next_row = 0;
    TupleDesc target = st->css.ss.ss_ScanTupleSlot->tts_tupleDescriptor;
    MemoryContext caller = MemoryContextSwitchTo(st->rows_cxt);
    FetchBatch batch{};
    while (batch.ntuples == 0 && !batch.eof)
        weftFetchResult(st->conn, &batch, target, st->stream_desc, st->retrieved, st->typmod_casts,
                        st->batch_cxt, st->fetch_size, true);
    MemoryContextSwitchTo(caller);
    st->rows = batch.tuples;
    st->nrows = batch.ntuples;
    if (batch.eof) {
        st->eof = true;
        // The end is here: the stream and its store can go at once.
        weftCloseConnection(st->conn);
    }
}

// Errors of the transport name the scan they ended.
void scan_error_context(void *arg) {
    auto *st = static_cast<WeftScanState *>(arg);
    Relation rel = st->css.ss.ss_currentRelation;
    if (rel != nullptr)
        errcontext("remote scan of %s over weft", RelationGetRelationName(rel));
    else
        errcontext("remote scan on server \"%s\" over weft", st->server_name);
}

// The serving node refused the scan for a reason libpq does not share (no
// worker free for it: every one serves another session's paused stream, or
// its queue is full; or a remote column of another type): the scan is read
// over libpq, as a libpq scan never waits for another session and reads a
// value through the local type's input.
void go_to_libpq(WeftScanState *st, const char *reason) {
    EState *estate = st->css.ss.ps.state;
    MemoryContext caller = MemoryContextSwitchTo(estate->es_query_cxt);
    st->libpq = ExecInitNode(&st->foreign->scan.plan, estate, 0);
    st->libpq_reason = pstrdup(reason);
    MemoryContextSwitchTo(caller);
}

// Sends the query when not sent yet and reads the next batch.  Such a
// refusal comes before the first row; the scan then goes to libpq.
void refill(WeftScanState *st) {
    ErrorContextCallback context{error_context_stack, scan_error_context, st};
    error_context_stack = &context;
    bool before_rows = !st->sent;
    if (!st->sent)
        send_request(st);
    MemoryContext caller = CurrentMemoryContext;
    const char *refused = nullptr;
    PG_TRY();
    {
        fetch_more(st);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        ErrorData *error = CopyErrorData();
        const char *reason = before_rows ? weftTakeWorkerRefusal(st->conn, error) : nullptr;
        if (reason == nullptr)
            PG_RE_THROW();
        FlushErrorState();
        FreeErrorData(error);
        refused = reason;
    }
    PG_END_TRY();
    error_context_stack = context.previous;
    if (refused != nullptr) {
        MemoryContextReset(st->rows_cxt);
        st->rows = nullptr;
        st->nrows = st->next_row = 0;
        go_to_libpq(st, refused);
    }
}

TupleTableSlot *next_row(ScanState *ss) {
    WeftScanState *st = state_of(reinterpret_cast<CustomScanState *>(ss));
    TupleTableSlot *slot = ss->ss_ScanTupleSlot;
    if (st->next_row >= st->nrows) {
        if (st->eof)
            return ExecClearTuple(slot);
        refill(st);
        if (st->nrows == 0 || st->libpq != nullptr)
            return ExecClearTuple(slot);
    }
    ExecStoreHeapTuple(st->rows[st->next_row++], slot, false);
    if (ss->ss_currentRelation != nullptr)
        slot->tts_tableOid = RelationGetRelid(ss->ss_currentRelation);
    return slot;
}

bool recheck_row(ScanState *, TupleTableSlot *) { return true; }

TupleTableSlot *exec(CustomScanState *node) {
    WeftScanState *st = state_of(node);
    if (st->libpq != nullptr)
        return ExecProcNode(st->libpq);
    TupleTableSlot *slot = ExecScan(&node->ss, next_row, recheck_row);
    // Refused a worker before its first row: read over libpq now.
    if (st->libpq != nullptr)
        return ExecProcNode(st->libpq);
    return slot;
}

void end(CustomScanState *node) {
    WeftScanState *st = state_of(node);
    if (st->libpq != nullptr)
        ExecEndNode(st->libpq);
    if (st->explain_only != nullptr)
        ExecEndNode(st->explain_only);
    if (st->conn != nullptr)
        weftCloseConnection(st->conn);
}

void rescan(CustomScanState *node) {
    WeftScanState *st = state_of(node);
    if (st->libpq != nullptr) {
        if (node->ss.ps.chgParam != nullptr)
            UpdateChangedParamSet(st->libpq, node->ss.ps.chgParam);
        ExecReScan(st->libpq);
        return;
    }
    if (st->conn == nullptr)
        return;
    // The parameters may have changed: the query is sent again.
    weftCloseConnection(st->conn);
    MemoryContextReset(st->rows_cxt);
    st->rows = nullptr;
    st->nrows = st->next_row = 0;
    st->sent = false;
    st->eof = false;
}

void explain(CustomScanState *node, List *, ExplainState *es) {
    WeftScanState *st = state_of(node);
    PlanState *foreign = st->libpq != nullptr ? st->libpq : st->explain_only;
    if (foreign == nullptr) {
        // postgres_fdw explains from its plan alone; a state made for
        // EXPLAIN opens no connection.
        MemoryContext caller = MemoryContextSwitchTo(node->ss.ps.state->es_query_cxt);
        st->explain_only =
            ExecInitNode(&st->foreign->scan.plan, node->ss.ps.state, EXEC_FLAG_EXPLAIN_ONLY);
        MemoryContextSwitchTo(caller);
        foreign = st->explain_only;
    }
    auto *fss = castNode(ForeignScanState, foreign);
    if (fss->fdwroutine->ExplainForeignScan != nullptr)
        fss->fdwroutine->ExplainForeignScan(fss, es);
    ExplainPropertyText(
        "Transport",
        st->libpq_reason == nullptr ? "weft" : psprintf("libpq (%s)", st->libpq_reason), es);
}

const CustomExecMethods exec_methods = {
    .CustomName = "WeftScan",
    .BeginCustomScan = begin,
    .ExecCustomScan = exec,
    .EndCustomScan = end,
    .ReScanCustomScan = rescan,
    .MarkPosCustomScan = nullptr,
    .RestrPosCustomScan = nullptr,
    .EstimateDSMCustomScan = nullptr,
    .InitializeDSMCustomScan = nullptr,
    .ReInitializeDSMCustomScan = nullptr,
    .InitializeWorkerCustomScan = nullptr,
    .ShutdownCustomScan = nullptr,
    .ExplainCustomScan = explain,
};

}  // namespace

Node *CreateWeftScanState(CustomScan *plan) {
    auto *st = static_cast<WeftScanState *>(palloc0(sizeof(WeftScanState)));
    NodeSetTag(st, T_CustomScanState);
    st->css.methods = &exec_methods;
    st->css.slotOps = &TTSOpsHeapTuple;
    st->foreign = WeftScanForeignPlan(plan);
    return reinterpret_cast<Node *>(st);
}

PlanState *WeftScanLibpqState(CustomScanState *node) {
    return node->methods == &exec_methods ? state_of(node)->libpq : nullptr;
}

}  // namespace quillet
