// Test-only SQL entry points into the stream layer as a backend runs it:
// a query sent to another node whose rows come back into the stream's tuple
// store, rows of a local query streamed to another node, and the statistics
// payload.  The other node's end is played by the tests (a peer on the
// transport port).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/heaptoast.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"

PGDLLEXPORT Datum weft_remote_query(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_send_rows(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_stream_state(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_crv_stats(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_remote_query);
PG_FUNCTION_INFO_V1(weft_send_rows);
PG_FUNCTION_INFO_V1(weft_stream_state);
PG_FUNCTION_INFO_V1(weft_crv_stats);
PGDLLEXPORT Datum weft_get_relation_stats(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_set_relation_stats(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_get_relation_stats);
PG_FUNCTION_INFO_V1(weft_set_relation_stats);
PGDLLEXPORT Datum weft_info_answer(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_info_answer);
CRV_PG_END

#include "catalog/meta.hpp"
#include "quillet.hpp"
#include "weft/link/net.hpp"
#include "weft/shm/attach.hpp"
#include "weft/stream/stream.hpp"
#include "weft/weft_api.hpp"
#include "weft/weft_relstats.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/weftinfo_request.hpp"

using namespace quillet;

namespace {

Oid server_of(int rgid) {
    bool found = false;
    Oid server = ServerIdByRgid(rgid, &found);
    if (!found)
        ereport(ERROR, (errmsg("replication group %d does not exist", rgid)));
    return server;
}

}  // namespace

// Sends query (with text parameters, or bytea ones holding the binary send
// form of their types; NULL elements as SQL NULL) to the node
// of a replication group and returns the rows that come back, typed by the
// caller's column list.
Datum weft_remote_query(PG_FUNCTION_ARGS) {
    int rgid = PG_GETARG_INT32(0);
    char *query = text_to_cstring(PG_GETARG_TEXT_PP(1));
    int nparams = 0;
    const char **values = nullptr;
    int *lengths = nullptr;
    if (!PG_ARGISNULL(2)) {
        Datum *elems;
        bool *nulls;
        // text[] or bytea[]: either way the elements' bytes are the values.
        ArrayType *array = PG_GETARG_ARRAYTYPE_P(2);
        deconstruct_array(array, ARR_ELEMTYPE(array), -1, false, TYPALIGN_INT, &elems, &nulls,
                          &nparams);
        values = static_cast<const char **>(palloc0(sizeof(char *) * (nparams + 1)));
        lengths = static_cast<int *>(palloc0(sizeof(int) * (nparams + 1)));
        for (int i = 0; i < nparams; i++) {
            if (nulls[i]) {
                lengths[i] = -1;
                continue;
            }
            text *t = DatumGetTextPP(elems[i]);
            values[i] = VARDATA_ANY(t);
            lengths[i] = static_cast<int>(VARSIZE_ANY_EXHDR(t));
        }
    }
    bool cache = PG_NARGS() > 3 && !PG_ARGISNULL(3) && PG_GETARG_BOOL(3);
    Oid server = server_of(rgid);
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    ensure_backend_attached();
    uint32_t channel = weft_next_channel_id();
    StreamSubscribeServer(channel, server);
    send_query(channel, query, nparams, values, lengths, server, GetUserId(), cache);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(rsinfo->setDesc, &TTSOpsMinimalTuple);
    while (RecvTuple(channel, slot, true) == SS_GotTuple) {
        tuplestore_puttupleslot(rsinfo->setResult, slot);
        ExecClearTuple(slot);
    }
    ExecDropSingleTupleTableSlot(slot);
    StreamUnsubscribe(channel);
    return static_cast<Datum>(0);
}

// Opens a stream to the node of a replication group with a request, then
// sends the rows of a local query on it (external values fetched first, as
// a producer must) and ends it.  Returns the channel.
Datum weft_send_rows(PG_FUNCTION_ARGS) {
    int rgid = PG_GETARG_INT32(0);
    char *request = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *rows = text_to_cstring(PG_GETARG_TEXT_PP(2));
    Oid server = server_of(rgid);
    ensure_backend_attached();
    uint32_t channel = weft_next_channel_id();
    StreamSubscribeServer(channel, server);
    send_query(channel, request, 0, nullptr, nullptr, server, GetUserId(), false);
    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("SPI connect error")));
    if (SPI_execute(rows, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("not a query: %s", rows)));
    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple tuple = SPI_tuptable->vals[i];
        if (HeapTupleHasExternal(tuple))
            tuple = toast_flatten_tuple(tuple, SPI_tuptable->tupdesc);
        SendTuple(channel, tuple);
    }
    SPI_finish();
    SendEOT(channel);
    StreamUnsubscribe(channel);
    PG_RETURN_INT32(static_cast<int32>(channel));
}

// "streams=N store_kb=M": open streams of this backend and the bytes of the
// transport's long-lived memory (reassembly buffers, saved errors, queued
// messages), to show what an ended or cancelled stream leaves behind.
Datum weft_stream_state(PG_FUNCTION_ARGS) {
    Size bytes = MemoryContextMemAllocated(DPGMemoryContext, true);
    PG_RETURN_TEXT_P(cstring_to_text(
        psprintf("streams=%ld store_kb=%zu", StreamCount(), static_cast<size_t>(bytes / 1024))));
}

Datum weft_crv_stats(PG_FUNCTION_ARGS) {
    bytea *payload = PG_GETARG_BYTEA_PP(1);
    ensure_backend_attached();
    send_crv_stats(PG_GETARG_INT32(0), VARDATA_ANY(payload),
                   static_cast<int>(VARSIZE_ANY_EXHDR(payload)));
    PG_RETURN_VOID();
}

// Statistics rows (pg_statistic's form) of a relation on the node of a
// replication group.
Datum weft_get_relation_stats(PG_FUNCTION_ARGS) {
    Oid server = server_of(PG_GETARG_INT32(0));
    char *nsp = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *rel = text_to_cstring(PG_GETARG_TEXT_PP(2));
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    List *stats = WeftGetRelationStats(server, nsp, rel, PG_GETARG_INT64(3));
    ListCell *lc;
    foreach (lc, stats)
        tuplestore_puttuple(rsinfo->setResult, static_cast<HeapTuple>(lfirst(lc)));
    return static_cast<Datum>(0);
}

// Stores the rows of a query over pg_statistic on a relation of the node of
// a replication group.
Datum weft_set_relation_stats(PG_FUNCTION_ARGS) {
    Oid server = server_of(PG_GETARG_INT32(0));
    char *nsp = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *rel = text_to_cstring(PG_GETARG_TEXT_PP(2));
    char *attrs = text_to_cstring(PG_GETARG_TEXT_PP(3));
    char *rows = text_to_cstring(PG_GETARG_TEXT_PP(4));
    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("SPI connect error")));
    if (SPI_execute(rows, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("not a query: %s", rows)));
    List *tuples = NIL;
    MemoryContext spi = MemoryContextSwitchTo(fcinfo->flinfo->fn_mcxt);
    for (uint64 i = 0; i < SPI_processed; i++)
        tuples = lappend(tuples, heap_copytuple(SPI_tuptable->vals[i]));
    MemoryContextSwitchTo(spi);
    SPI_finish();
    WeftSetRelationStats(server, nsp, rel, attrs, tuples);
    PG_RETURN_INT32(list_length(tuples));
}

// The router's whole answer to an information request of any kind, as it
// arrived.
Datum weft_info_answer(PG_FUNCTION_ARGS) {
    char *answer = WeftInfoRequest(static_cast<uint32_t>(PG_GETARG_INT32(0)));
    if (answer == nullptr)
        PG_RETURN_NULL();
    uint32_t len;
    memcpy(&len, answer + 4, sizeof(len));
    bytea *out = static_cast<bytea *>(palloc(VARHDRSZ + len));
    SET_VARSIZE(out, VARHDRSZ + len);
    memcpy(VARDATA(out), answer, len);
    pfree(answer);
    PG_RETURN_BYTEA_P(out);
}
