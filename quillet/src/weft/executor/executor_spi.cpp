// MT_SPI in the executor worker: read the request (transaction state, query,
// parameters in their binary form, the role to act as), run the query
// through a read-only cursor and stream its rows back in batches.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/heaptoast.h"
#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "commands/prepare.h"
#include "tcop/utility.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/params.h"
#include "parser/parse_coerce.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "storage/proc.h"
#include "parser/parse_param.h"
#include "pgstat.h"
#include "tcop/tcopprot.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/timeout.h"
CRV_PG_END

#include <cstring>

#include "mpcache/mpcache.hpp"
#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/stream/stream.hpp"
#include "weft/executor/executor.hpp"
#include "weft/message/xact_state_server.hpp"
#include "weft/weft_api.hpp"

namespace quillet {

namespace {

struct SpiRequest {
    RemoteXactState state;
    const char *query;
    int nparams;
    uint32 cache_flag;
    // Where each parameter's length word starts in the body.
    int params_at;
    const char *role;
    // The column types the requester reads the rows as; -1: not given.
    int ntypes;
    int types_at;
    // Rows the requester reads at once (a remote scan's fetch size); 0: not
    // given.
    uint32 batch_rows;
};

void raise_short(const char *what) {
    ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("malformed MT_SPI request"),
                    errdetail("The body ends inside its %s.", what)));
}

// A string inside the body: its terminator must be there too.
const char *read_string(StringInfo body, const char *what) {
    const char *start = body->data + body->cursor;
    const void *end = memchr(start, '\0', body->len - body->cursor);
    if (end == nullptr)
        raise_short(what);
    body->cursor += static_cast<int>(static_cast<const char *>(end) - start) + 1;
    return start;
}

void read_bytes(StringInfo body, void *out, int n, const char *what) {
    if (body->len - body->cursor < n)
        raise_short(what);
    memcpy(out, body->data + body->cursor, n);
    body->cursor += n;
}

// Walks the parameters once to find the role behind them: every length is
// checked against the bytes there before anything is converted.
void read_request(StringInfo body, SpiRequest *req) {
    DeserializeTransactionState(&req->state, body);
    req->query = read_string(body, "query");
    uint16 count;
    read_bytes(body, &count, 2, "parameter count");
    req->nparams = count;
    read_bytes(body, &req->cache_flag, 4, "plan-cache flag");
    req->params_at = body->cursor;
    for (int i = 0; i < req->nparams; i++) {
        int32 length;
        read_bytes(body, &length, 4, "parameters");
        if (length < -1 || (length > 0 && body->len - body->cursor < length))
            raise_short("parameters");
        if (length > 0)
            body->cursor += length;
    }
    char terminator;
    read_bytes(body, &terminator, 1, "terminator");
    if (terminator != '\0')
        raise_short("terminator");
    req->role = read_string(body, "role name");
    req->ntypes = -1;
    if (body->cursor < body->len) {
        uint16 ntypes;
        read_bytes(body, &ntypes, 2, "column type count");
        req->ntypes = ntypes;
        req->types_at = body->cursor;
        if (body->len - body->cursor < static_cast<int>(sizeof(uint32)) * req->ntypes)
            raise_short("column types");
        body->cursor += static_cast<int>(sizeof(uint32)) * req->ntypes;
        if (body->cursor < body->len)
            read_bytes(body, &req->batch_rows, 4, "batch size");
    }
    if (body->cursor != body->len)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("malformed MT_SPI request"),
                        errdetail("%d bytes follow the column types.", body->len - body->cursor)));
}

// The requester forms its rows with its own column types from the binary
// images sent: a column of another type here (a partition altered on this
// node only) would be read as wrong values there.  A domain travels as its
// base type; a binary-compatible type (varchar for text) reads the same.
void check_result_types(TupleDesc desc, StringInfo body, const SpiRequest &req) {
    if (req.ntypes < 0)
        return;
    if (desc->natts < req.ntypes)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("remote query returns %d columns where %d are expected", desc->natts,
                               req.ntypes)));
    for (int i = 0; i < req.ntypes; i++) {
        uint32 want;
        memcpy(&want, body->data + req.types_at + i * sizeof(uint32), sizeof(uint32));
        Oid have = getBaseType(TupleDescAttr(desc, i)->atttypid);
        if (have != want && !IsBinaryCoercible(have, want))
            ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                            errmsg("remote column %d has type %s where %s is expected", i + 1,
                                   format_type_be(have),
                                   format_type_extended(want, -1, FORMAT_TYPE_ALLOW_INVALID)),
                            errhint("The table differs between the nodes.")));
    }
}

struct InferredTypes {
    Oid *types;
    int count;
};

void weftworm_parser_setup(ParseState *pstate, void *arg) {
    auto *inferred = static_cast<InferredTypes *>(arg);
    setup_parse_variable_parameters(pstate, &inferred->types, &inferred->count);
}

// Each value through its type's binary receive function, over exactly its
// bytes: the byte after them is made 0 meanwhile, as the receive functions
// expect (the body's terminator serves the last one).
ParamListInfo unpack_params(StringInfo body, int at, int nparams, const Oid *types) {
    ParamListInfo params = makeParamList(nparams);
    for (int i = 0; i < nparams; i++) {
        int32 length;
        memcpy(&length, body->data + at, 4);
        at += 4;
        ParamExternData &p = params->params[i];
        p.ptype = types[i];
        p.pflags = PARAM_FLAG_CONST;
        if (length < 0) {
            p.isnull = true;
            p.value = static_cast<Datum>(0);
            continue;
        }
        Oid receive;
        Oid ioparam;
        getTypeBinaryInputInfo(p.ptype, &receive, &ioparam);
        StringInfoData value{};
        value.data = body->data + at;
        value.len = value.maxlen = length;
        value.cursor = 0;
        char saved = body->data[at + length];
        body->data[at + length] = '\0';
        p.value = OidReceiveFunctionCall(receive, &value, ioparam, -1);
        body->data[at + length] = saved;
        if (value.cursor != value.len)
            ereport(ERROR, (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                            errmsg("incorrect binary data format in plan parameter %d", i + 1)));
        p.isnull = false;
        at += length;
    }
    return params;
}

// The plan and the parameter types the parser inferred for it.  The types
// live as long as the plan: in the cache entry, or in *inferred.
SPIPlanPtr prepare_plan(const SpiRequest &req, InferredTypes *inferred, PlanCacheEntry **cached) {
    *cached = nullptr;
    SPIPlanPtr plan;
    if (req.cache_flag != 0 && plan_cache_mem != 0) {
        *cached = plc_get_record(req.query, req.nparams);
        inferred->types = (*cached)->paramtypes;
        inferred->count = (*cached)->nparams;
        plan = (*cached)->plan;
    } else {
        inferred->types = static_cast<Oid *>(palloc0(sizeof(Oid) * (req.nparams + 1)));
        inferred->count = req.nparams;
        // A remote scan's query runs over libpq as a cursor, planned for its
        // first rows: the same plan meets a failing row at the same place.
        int options = req.batch_rows > 0 ? CURSOR_OPT_FAST_PLAN : 0;
        plan = SPI_prepare_params(req.query, weftworm_parser_setup, inferred, options);
        if (plan == nullptr)
            ereport(ERROR, (errmsg("could not prepare SPI parameters: %s",
                                   SPI_result_code_string(SPI_result))));
    }
    for (int i = 0; i < inferred->count; i++)
        if (inferred->types[i] == InvalidOid || inferred->types[i] == UNKNOWNOID)
            ereport(ERROR, (errcode(ERRCODE_INDETERMINATE_DATATYPE),
                            errmsg("could not determine data type of parameter $%d", i + 1)));
    return plan;
}

// The next batch of rows, their values fetched from TOAST (in batch_cxt).
// The batch is whole or fails whole, as a libpq cursor's FETCH: when it
// fails, the rows of the batches before it still waiting in the stream's
// buffer go out first, so the requester meets the error after them.
void take_batch(Portal portal, uint32 channel, long count, MemoryContext batch_cxt) {
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        SPI_cursor_fetch(portal, true, count);
        if (SPI_tuptable != nullptr) {
            MemoryContext spi = MemoryContextSwitchTo(batch_cxt);
            for (uint64 i = 0; i < SPI_processed; i++)
                if (HeapTupleHasExternal(SPI_tuptable->vals[i]))
                    SPI_tuptable->vals[i] =
                        toast_flatten_tuple(SPI_tuptable->vals[i], SPI_tuptable->tupdesc);
            MemoryContextSwitchTo(spi);
        }
    }
    PG_CATCH();
    {
        // Not when the requester is gone (its end or abort was the error),
        // nor for a cancel, which ends the job at once: the rows may wait
        // for a requester that reads nothing now (an idle cursor).
        MemoryContextSwitchTo(caller);
        ErrorData *error = CopyErrorData();
        bool cancel = error->sqlerrcode == ERRCODE_QUERY_CANCELED;
        FreeErrorData(error);
        if (!stream_flags.remote_error_raised && !cancel)
            WeftStreamFlush(channel, false);
        PG_RE_THROW();
    }
    PG_END_TRY();
}

void send_rows(Portal portal, uint32 channel, uint32 batch_rows) {
    // From the network: bounded as the requester bounds it.
    long count = batch_rows > 0 ? static_cast<long>(Min(batch_rows, WEFT_MAX_BATCH_ROWS))
                                : weftworm_fetch_size;
    MemoryContext batch_cxt =
        AllocSetContextCreate(CurrentMemoryContext, "weft rows to send", ALLOCSET_DEFAULT_SIZES);
    for (;;) {
        CHECK_FOR_INTERRUPTS();
        // A cancel from the requester (MT_ABORT) ends the job here.
        StreamReceiverPoll();
        take_batch(portal, channel, count, batch_cxt);
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] SPI_tuptable is %s with %lu entries",
                   SPI_tuptable == nullptr ? "NULL" : "NON-NULL",
                   static_cast<unsigned long>(SPI_processed));
        if (SPI_tuptable == nullptr || SPI_processed == 0)
            break;
        for (uint64 i = 0; i < SPI_processed; i++)
            SendTuple(channel, SPI_tuptable->vals[i]);
        SPI_freetuptable(SPI_tuptable);
        MemoryContextReset(batch_cxt);
    }
    MemoryContextDelete(batch_cxt);
}

// The prepared statement an EXECUTE names, for the log's detail.
const char *prepared_text_of(Node *stmt) {
    if (!IsA(stmt, ExecuteStmt))
        return nullptr;
    PreparedStatement *ps = FetchPreparedStatement(castNode(ExecuteStmt, stmt)->name, false);
    return ps != nullptr && ps->plansource != nullptr ? ps->plansource->query_string : nullptr;
}

// Statement logging as a backend does it for a query it receives.
bool weftworm_log_query(const char *query, const char **prepared) {
    *prepared = nullptr;
    if (log_statement == LOGSTMT_NONE)
        return false;
    bool log = log_statement == LOGSTMT_ALL;
    ListCell *cell;
    foreach (cell, pg_parse_query(query)) {
        Node *stmt = lfirst_node(RawStmt, cell)->stmt;
        if (GetCommandLogLevel(stmt) <= log_statement)
            log = true;
        if (*prepared == nullptr)
            *prepared = prepared_text_of(stmt);
    }
    if (log)
        ereport(LOG, (errmsg("statement: %s", query), errhidestmt(true),
                      *prepared != nullptr ? errdetail("Prepare: %s.", *prepared) : 0));
    return log;
}

void weftworm_log_duration(const char *query, const char *prepared, bool logged) {
    char msec[32];
    switch (check_log_duration(msec, logged)) {
    case 1: ereport(LOG, (errmsg("duration: %s ms", msec), errhidestmt(true))); break;
    case 2:
        ereport(LOG, (errmsg("duration: %s ms  statement: %s", msec, query), errhidestmt(true),
                      prepared != nullptr ? errdetail("Prepare: %s.", prepared) : 0));
        break;
    default: break;
    }
}

}  // namespace

void ExecutorExecuteQuery(const MpMessage &request, StringInfo body) {
    ErrorContextCallback step{};
    step.callback = [](void *) { errcontext("while processing MT_SPI message"); };
    step.previous = error_context_stack;
    error_context_stack = &step;
    if (request.header.flags & MpFlag_Closing)
        ereport(ERROR,
                (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("unexpected message flag"),
                 errdetail("\"MT_SPI\" query should not close MP stream due to result expected.")));
    pgstat_report_activity(STATE_RUNNING, "preparing to execute query");
    SpiRequest req{};
    read_request(body, &req);
    uint32 channel = request.header.channel_id;
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] weftworm got SPI query [exchange=%u, cache_flag=%u] %s",
               channel, req.cache_flag, req.query);

    weftworm_start_tx(&req.state);
    StreamSubscribeForMessage(&request);
    ExecutorBecomeRole(req.role, req.state.xact_state == nullptr);
    const char *prepared = nullptr;
    bool logged = weftworm_log_query(req.query, &prepared);
    SetCurrentStatementStartTimestamp();
    pgstat_report_activity(STATE_RUNNING, req.query);
    if (StatementTimeout > 0)
        enable_timeout_after(STATEMENT_TIMEOUT, StatementTimeout);

    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("SPI_connect error")));
    PushActiveSnapshot(GetTransactionSnapshot());
    StreamReceiverPoll();
    PlanCacheEntry *cached = nullptr;
    InferredTypes inferred{};
    SPIPlanPtr plan = prepare_plan(req, &inferred, &cached);
    int expected = inferred.count;
    if (req.nparams != expected)
        ereport(ERROR, (errmsg_internal("Failed \"num_params == inferred_num_params\": cannot "
                                        "deserialize query params (%d vs %d); File: \"%s\", "
                                        "Line: %d, PID: %d",
                                        req.nparams, expected, __FILE__, __LINE__, MyProcPid)));
    ParamListInfo params = unpack_params(body, req.params_at, req.nparams, inferred.types);
    Portal portal = SPI_cursor_open_with_paramlist(nullptr, plan, params, true);
    if (portal == nullptr)
        ereport(ERROR, (errmsg("SPI execution error: %s", SPI_result_code_string(SPI_result))));
    check_result_types(portal->tupDesc, body, req);
    if (cached != nullptr)
        plc_recalc_size(cached);
    send_rows(portal, channel, req.batch_rows);
    SPI_cursor_close(portal);
    if (cached == nullptr)
        SPI_freeplan(plan);
    SendEOT(channel);
    SPI_finish();
    PopActiveSnapshot();
    if (StatementTimeout > 0)
        disable_timeout(STATEMENT_TIMEOUT, false);
    StreamUnsubscribe(channel);
    weftworm_end_tx();
    weftworm_log_duration(req.query, prepared, logged);
    error_context_stack = step.previous;
}

}  // namespace quillet
