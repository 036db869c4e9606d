// Transport connections of remote scans (see weft_conn.hpp).
#include "weft_scan/weft_conn.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/sysattr.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "utils/elog.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "xact/transaction_servers.hpp"
#include "weft/shm/attach.hpp"
#include "weft/link/peers.hpp"
#include "weft/stream/stream.hpp"
#include "weft/weft_api.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft_scan/weft_typmod.hpp"

namespace quillet {

namespace {

const int QueryEngineText = 2;
const int StreamFinished = 1;
const int NothingYet = -1;

// A row formed for the scan from a received one.  The values are copied
// into the caller's context by heap_form_tuple.
HeapTuple form_row(TupleTableSlot *received, TupleDesc target, const List *retrieved,
                   const FmgrInfo *casts, Datum *values, bool *nulls, MemoryContext caller) {
    slot_getallattrs(received);
    for (int i = 0; i < target->natts; i++) {
        values[i] = static_cast<Datum>(0);
        nulls[i] = true;
    }
    ItemPointerData ctid;
    bool has_ctid = false;
    int column = 0;
    ListCell *lc;
    foreach (lc, retrieved) {
        int attno = lfirst_int(lc);
        if (attno > 0 && attno <= target->natts) {
            values[attno - 1] = received->tts_values[column];
            nulls[attno - 1] = received->tts_isnull[column];
            if (casts != nullptr && OidIsValid(casts[column].fn_oid) && !nulls[attno - 1])
                values[attno - 1] = WeftApplyTypmod(
                    &casts[column], values[attno - 1],
                    TupleDescAttr(received->tts_tupleDescriptor, column)->atttypmod);
        } else if (attno == SelfItemPointerAttributeNumber && !received->tts_isnull[column]) {
            ctid = *DatumGetItemPointer(received->tts_values[column]);
            has_ctid = true;
        }
        column++;
    }
    MemoryContext batch = MemoryContextSwitchTo(caller);
    HeapTuple tuple = heap_form_tuple(target, values, nulls);
    MemoryContextSwitchTo(batch);
    if (has_ctid)
        tuple->t_self = tuple->t_data->t_ctid = ctid;
    // The row comes from no local heap: no transaction or command of ours
    // may seem to have made it.
    HeapTupleHeaderSetXmax(tuple->t_data, InvalidTransactionId);
    HeapTupleHeaderSetXmin(tuple->t_data, InvalidTransactionId);
    HeapTupleHeaderSetCmin(tuple->t_data, InvalidCommandId);
    tuple->t_data->t_infomask &= ~HEAP_COMBOCID;
    return tuple;
}

}  // namespace

bool weftIsEnabled() { return query_engine_mode == QueryEngineText; }

WeftConnState *weftOpenConnection(UserMapping *user) {
    auto *conn = static_cast<WeftConnState *>(palloc0(sizeof(WeftConnState)));
    conn->serverid = user->serverid;
    conn->userid = user->userid;
    get_weft_address(conn->serverid, &conn->ip, &conn->port);
    ValidateForeignServer(conn->serverid);
    return conn;
}

void weftSendQuery(WeftConnState *conn, const char *query, int nparams, const char *const *values,
                   const int *lengths, bool cache, TupleDesc stream_desc, MemoryContext stream_cxt,
                   int batch_rows) {
    ensure_backend_attached();
    conn->channel = weft_next_channel_id();
    DestinationContext dc{};
    dc.origin_ip = WeftIdentityAddress;
    dc.target_ip = conn->ip;
    dc.origin_port = static_cast<uint16_t>(weft_use_port);
    dc.target_port = conn->port;
    MemoryContext caller = MemoryContextSwitchTo(stream_cxt);
    StreamEntry *stream = StreamSubscribeDC(conn->channel, &dc);
    MemoryContextSwitchTo(caller);
    stream->errors_in_order = true;
    auto *types = static_cast<uint32_t *>(palloc(sizeof(uint32_t) * (stream_desc->natts + 1)));
    for (int i = 0; i < stream_desc->natts; i++)
        types[i] = TupleDescAttr(stream_desc, i)->atttypid;
    conn->active = true;
    send_query(conn->channel, query, nparams, values, lengths, conn->serverid, conn->userid, cache,
               types, stream_desc->natts, static_cast<uint32_t>(batch_rows));
    pfree(types);
}

void weftCloseConnection(WeftConnState *conn) {
    if (!conn->active)
        return;
    // Marked first: a failed EOS must not be sent again from the clean-up
    // of the error (the transaction's abort ends the stream then).
    conn->active = false;
    StreamEntry *stream = StreamLookup(conn->channel);
    if (stream == nullptr)
        return;
    if (!StreamIsFinished(stream))
        SendEOS(conn->channel);
    StreamUnsubscribe(conn->channel);
}

namespace {

// The context of the remote error just raised, as the serving node sent it.
const char *remote_context() {
    MpErrorView remote;
    if (last_error == nullptr || !weftmsg_read_error(last_error, last_error->header, &remote))
        return nullptr;
    return remote.context;
}

// The serving router's refusal for want of workers (rejectCnMsg), flagged
// as the router's own error: a user's function raising the same code and
// text runs in a worker, whose errors never carry that flag.
bool no_worker_free(const ErrorData *error) {
    return error->sqlerrcode == ERRCODE_CONFIGURATION_LIMIT_EXCEEDED &&
           strcmp(error->message, "no available workers") == 0 && last_error != nullptr &&
           (last_error->header.flags & MpFlag_Error) != 0;
}

// The serving worker's refusal of a remote column of another type
// (executor_spi.cpp): its message says which column (the hint does not
// travel).  The worker raises it outside any of the query's code, so its
// context starts with the request's line: a user's function raising the
// same code and text puts its own line first and is no refusal.
bool remote_type_differs(const ErrorData *error) {
    if (error->sqlerrcode != ERRCODE_DATATYPE_MISMATCH ||
        strncmp(error->message, "remote column ", 14) != 0 ||
        strstr(error->message, " is expected") == nullptr)
        return false;
    const char *context = remote_context();
    const char *request_line = "while processing MT_SPI message";
    size_t length = strlen(request_line);
    return context != nullptr && strncmp(context, request_line, length) == 0 &&
           (context[length] == '\0' || context[length] == '\n');
}

}  // namespace

const char *weftTakeWorkerRefusal(WeftConnState *conn, const ErrorData *error) {
    if (!conn->active || error->message == nullptr)
        return nullptr;
    const char *reason = nullptr;
    if (no_worker_free(error))
        reason = "no free executor worker on the serving node";
    else if (remote_type_differs(error))
        reason = pstrdup(error->message);
    if (reason == nullptr)
        return nullptr;
    StreamEntry *stream = StreamLookup(conn->channel);
    if (stream == nullptr)
        return nullptr;
    StreamForgetRaisedError(stream);
    weftCloseConnection(conn);
    return reason;
}

void weftFetchResult(WeftConnState *conn, FetchBatch *batch, TupleDesc target,
                     TupleDesc stream_desc, const List *retrieved, const FmgrInfo *casts,
                     MemoryContext batch_cxt, int batch_size, bool wait) {
    batch->ntuples = 0;
    batch->eof = false;
    batch->tuples = static_cast<HeapTuple *>(palloc(sizeof(HeapTuple) * batch_size));
    MemoryContext caller = MemoryContextSwitchTo(batch_cxt);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(stream_desc, &TTSOpsMinimalTuple);
    auto *values = static_cast<Datum *>(palloc(sizeof(Datum) * (target->natts + 1)));
    auto *nulls = static_cast<bool *>(palloc(sizeof(bool) * (target->natts + 1)));
    while (batch->ntuples < static_cast<uint64_t>(batch_size)) {
        int status = RecvTuple(conn->channel, slot, wait && batch->ntuples == 0);
        if (status == NothingYet)
            break;
        if (status == StreamFinished) {
            batch->eof = true;
            break;
        }
        if (status != SS_GotTuple)
            ereport(ERROR, (errmsg_internal("Failed \"status == SS_GotTuple\": internal error: "
                                            "unexpected value (status = %d); File: \"%s\", "
                                            "Line: %d, PID: %d",
                                            status, __FILE__, __LINE__, MyProcPid)));
        batch->tuples[batch->ntuples++] =
            form_row(slot, target, retrieved, casts, values, nulls, caller);
        ExecClearTuple(slot);
    }
    ExecDropSingleTupleTableSlot(slot);
    MemoryContextSwitchTo(caller);
    MemoryContextReset(batch_cxt);
}

}  // namespace quillet
