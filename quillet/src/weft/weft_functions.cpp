// SQL functions of the transport for tests and benchmarks: this process's
// transport id, a statement run on an executor worker of another node, a
// lone closing packet, and a local SPI benchmark.  The extension script
// keeps all but get_backend_id from PUBLIC.
#include "host/pg.hpp"

// Lets SQL callers drive the transport and SPI directly. weft_execute_sql_at goes the whole way of
// a request: it takes a channel id, subscribes a stream, calls send_query, waits if asked and
// unsubscribes. weft_test_closing_packet fills a header by hand and pushes it without opening a
// stream. bench_any stays inside this backend and repeats a statement through SPI. The two that
// reach another node turn a server name into its id with server_named.
CRV_PG_BEGIN
#include "executor/spi.h"
#include "fmgr.h"
#include "foreign/foreign.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "portability/instr_time.h"
#include "storage/procnumber.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum get_backend_id(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_execute_sql_at(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_test_closing_packet(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum bench_any(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(get_backend_id);
PG_FUNCTION_INFO_V1(weft_execute_sql_at);
PG_FUNCTION_INFO_V1(weft_test_closing_packet);
PG_FUNCTION_INFO_V1(bench_any);
CRV_PG_END

#include "ddl/routing.hpp"
#include "quillet.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"
#include "weft/weft_api.hpp"
#include "weft/link/peers.hpp"
#include "weft/shm/weft_state.hpp"

using namespace quillet;

namespace {

Oid server_named(const char *name) {
    // The second argument makes a missing server come back as null, so the error is raised here
    // with its own code and text.
    ForeignServer *server = GetForeignServerByName(name, true);
    if (server == nullptr)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("foreign server \"%s\" does not exist", name)));
    return server->serverid;
}

// One result row as text: the columns each followed by " |", the last by " ".
void describe_last_row(StringInfo out) {
    // Emptied on each call, so after many executions the buffer describes just the latest one, and
    // is empty if that one gave no rows.
    resetStringInfo(out);
    if (SPI_tuptable == nullptr || SPI_processed == 0)
        return;
    TupleDesc desc = SPI_tuptable->tupdesc;
    // The rows follow one another on one line and NULL shows as nothing: the rows (1, NULL) and
    // (2, x) give "1 | 2 |x ".
    for (uint64 r = 0; r < SPI_processed; r++)
        for (int c = 1; c <= desc->natts; c++) {
            char *value = SPI_getvalue(SPI_tuptable->vals[r], desc, c);
            appendStringInfoString(out, value != nullptr ? value : "");
            appendStringInfoString(out, c < desc->natts ? " |" : " ");
        }
}

}  // namespace

// The slot index and transport id of this process.
Datum get_backend_id(PG_FUNCTION_ARGS) { PG_RETURN_INT32(MyProcNumber); }

Datum weft_execute_sql_at(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    char *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Oid server = server_named(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    // The third argument may be absent or NULL; both mean not to wait.
    bool wait = PG_NARGS() > 2 && !PG_ARGISNULL(2) && PG_GETARG_BOOL(2);
    ensure_backend_attached();
    uint32_t channel = weft_next_channel_id();
    // The stream has to exist before send_query, which looks it up by channel to learn the
    // destination.
    StreamSubscribeServer(channel, server);
    send_query(channel, query, 0, nullptr, nullptr, server, GetUserId(), false);
    // Without waiting, whatever comes back later finds no stream and is
    // dropped.
    while (wait && !StreamIsFinished(StreamRequire(channel)))
        StreamReceiverWait();
    StreamUnsubscribe(channel);
    PG_RETURN_VOID();
}

Datum weft_test_closing_packet(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    Oid server = server_named(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    DestinationContext dest{};
    uint16_t port;
    get_weft_address(server, &dest.target_ip, &port);
    dest.target_port = port;
    dest.origin_ip = WeftIdentityAddress;
    dest.origin_port = static_cast<uint16_t>(weft_use_port);
    MpMessage msg{};
    // The channel id is fresh and no stream is subscribed for it here, so the packet belongs to no
    // request of this process. The destination is put together from the server's address and this
    // node's own identity and port.
    weftmsg_fill_header(&msg, dest, weft_next_channel_id(), MT_EOS, 0, MpFlag_Closing, false);
    ensure_backend_attached();
    shm_mqe_iovec iov = {reinterpret_cast<const char *>(&msg), MP_TYPED_SIZE};
    forcePushVector(&iov, 1);
    PG_RETURN_VOID();
}

Datum bench_any(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    char *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    // Widened before the multiplication: 3000000 seconds make 3000000000 ms, more than an int32
    // holds.
    int64 duration_ms = static_cast<int64>(PG_GETARG_INT32(1)) * 1000;
    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("SPI connect error")));
    StringInfoData last;
    initStringInfo(&last);
    int64 executions = 0;
    // A negative duration runs nothing and the result is 0.
    if (duration_ms >= 0) {
        instr_time start;
        INSTR_TIME_SET_CURRENT(start);
        do {
            SPI_execute(query, false, 0);
            describe_last_row(&last);
            executions++;
            CHECK_FOR_INTERRUPTS();
            instr_time now;
            INSTR_TIME_SET_CURRENT(now);
            INSTR_TIME_SUBTRACT(now, start);
            // The clock is looked at after an execution, so the statement runs at least once even
            // for a duration of 0, and a slow statement overruns the limit by up to its own
            // length.
            if (INSTR_TIME_GET_MILLISEC(now) > duration_ms)
                break;
        } while (true);
    }
    SPI_finish();
    ereport(INFO, (errmsg("Last result (%d bytes):\n%.*s", last.len, last.len, last.data)));
    int32 seconds = PG_GETARG_INT32(1);
    // Executions per requested second, cut to a whole number: 2501 executions in 2 seconds return
    // 1250. For 0 seconds the plain count is returned, which avoids a division by zero.
    PG_RETURN_INT32(static_cast<int32>(seconds != 0 ? executions / seconds : executions));
}
