// quillet.bench_ev: an echo benchmark between this backend and the executor
// workers of other nodes, and the count of benchmarks running in this
// backend (while one runs, the interrupt hook leaves the queue to it).
#include "host/pg.hpp"

// Measures how fast executor workers echo messages back to this backend, as a whole number per
// second. The server argument becomes a list of names, each name is resolved to an address, and
// one buffer is refilled and pushed for every request of a round before the replies are popped.
// Rounds repeat until the duration is over. The running count is raised just before the guarded
// block and lowered on both ways out, which also detach the incoming queue, so replies still due
// are not left there for later work. A query cancel ends a run with a result, while other errors
// are raised again.
CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

PGDLLEXPORT Datum bench_ev(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(bench_ev);
CRV_PG_END

#include <time.h>

#include <cstring>

#include "quillet.hpp"
#include "seams.hpp"
#include "sql_runner/sql_functions.hpp"
#include "weft/shm/attach.hpp"
#include "weft/link/peers.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"

using namespace quillet;

namespace {

// Above zero from just before the first send until the run returns or fails; a way out that left
// it raised would keep WeftBenchmarkRunning true afterwards.
int benchmarks_running = 0;

// Monotonic, so setting the wall clock does not stretch or cut a run; 2 s and 500000 ns give
// 2000500.
int64 now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void bad_array(const char *message) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("%s", message)));
    pg_unreachable();
}

// The server names: one text, or a text array of one dimension.
List *server_names(FunctionCallInfo fcinfo) {
    if (PG_ARGISNULL(0))
        ereport(ERROR, (errmsg("server(s) arg should not be NULL or empty")));
    // The type comes from the call expression, since the argument may be a text or an array;
    // whatever is not text is read as an array and its element type checked.
    Oid type = get_fn_expr_argtype(fcinfo->flinfo, 0);
    if (type == TEXTOID)
        return list_make1(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(0);
    if (ARR_ELEMTYPE(array) != TEXTOID)
        bad_array("array should be a TEXT array");
    // An empty array has zero dimensions, so it passes here and is caught by the count check
    // below.
    if (ARR_NDIM(array) > 1)
        bad_array("array should contain only 1 dimension");
    Datum *items;
    bool *nulls;
    int count;
    deconstruct_array_builtin(array, TEXTOID, &items, &nulls, &count);
    if (count == 0)
        bad_array("array should not be empty");
    List *names = NIL;
    for (int i = 0; i < count; i++) {
        if (nulls[i])
            bad_array("array should not contain NULLs");
        names = lappend(names, TextDatumGetCString(items[i]));
    }
    return names;
}

struct EchoTarget {
    uint32_t ip;
    uint16_t port;
};

// The echo request of one server: header, type, count, payload and its zero.
void fill_echo(char *msg, uint32_t len, const EchoTarget &target, int32 count, const char *payload,
               size_t payload_len) {
    // Clearing the whole buffer supplies the payload's closing zero, as len is one byte more than
    // what is copied in. It also wipes the previous request's channel id, which the caller must
    // set again before pushing.
    memset(msg, 0, len);
    auto *m = reinterpret_cast<MpMessage *>(msg);
    m->header.magic = MP_MAGIC;
    m->header.len = len;
    m->header.flags = MpFlag_Wait4Worker | (weft_tracelog ? MpFlag_Tracelog : 0);
    m->header.origin_ip = WeftIdentityAddress;
    m->header.origin_port = static_cast<uint16_t>(weft_use_port);
    m->header.target_ip = target.ip;
    m->header.target_port = target.port;
    m->MT_TYPE = MT_ECHO_WORM;
    memcpy(msg + MP_TYPED_SIZE, &count, sizeof(count));
    memcpy(msg + MP_TYPED_SIZE + sizeof(count), payload, payload_len);
}

void forget_incoming_queue() {
    if (weft_attachment.incoming != nullptr)
        shm_mqe_detach(weft_attachment.incoming);
    weft_attachment.incoming = nullptr;
}

// Messages per second, rounded down: 5000 messages in 2 s give 1000000 * 5000 / 2000000 = 2500.
// The floor of 1 us keeps the divisor from being zero.
int32 rate(int64 messages, int64 started) {
    int64 elapsed = Max(now_us() - started, static_cast<int64>(1));
    return static_cast<int32>(1000000 * messages / elapsed);
}

}  // namespace

namespace quillet {
bool WeftBenchmarkRunning() { return benchmarks_running > 0; }
}  // namespace quillet

Datum bench_ev(PG_FUNCTION_ARGS) {
    const char *payload = PG_ARGISNULL(1) ? "" : text_to_cstring(PG_GETARG_TEXT_PP(1));
    // Seconds become microseconds, widened first so that the product does not overflow 32 bits. A
    // negative duration sets no time limit; null counts as 0, and the first round is still
    // entered.
    int64 duration_us = (PG_ARGISNULL(2) ? 0 : static_cast<int64>(PG_GETARG_INT32(2))) * 1000000;
    int32 burst = PG_ARGISNULL(3) || PG_GETARG_INT32(3) == 0 ? 1 : PG_GETARG_INT32(3);
    int32 count = PG_ARGISNULL(4) ? 0 : PG_GETARG_INT32(4);
    int64 sleep_us = PG_ARGISNULL(5) ? 0 : PG_GETARG_INT32(5);
    if (burst < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("burst must not be negative")));
    RestrictManualCall();
    ensure_backend_attached();
    List *names = server_names(fcinfo);
    int nservers = list_length(names);
    auto *targets = static_cast<EchoTarget *>(palloc(sizeof(EchoTarget) * nservers));
    for (int i = 0; i < nservers; i++) {
        const char *name = static_cast<const char *>(list_nth(names, i));
        ForeignServer *server = GetForeignServerByName(name, true);
        if (server == nullptr)
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                            errmsg("foreign server \"%s\" does not exist", name)));
        get_weft_address(server->serverid, &targets[i].ip, &targets[i].port);
    }
    size_t payload_len = strlen(payload);
    size_t echo_len = MP_TYPED_SIZE + sizeof(int32) + payload_len + 1;
    if (echo_len > static_cast<size_t>(weft_max_message))
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("payload of %zu bytes does not fit a weft message", payload_len)));
    char *msg = static_cast<char *>(palloc(echo_len));
    // Replies due per round: a count of 3 with a burst of 2 to 2 servers gives 12. A count of 0
    // still brings one reply per request, hence the Max. A negative count makes the reply loop
    // ignore this number.
    int64 expected = static_cast<int64>(Max(count, 1)) * burst * nservers;
    // Volatile because both change inside PG_TRY and are read after the jump to PG_CATCH.
    volatile int64 sent = 0;
    volatile int64 received = 0;
    int64 started = now_us();
    MemoryContext caller = CurrentMemoryContext;
    benchmarks_running++;
    PG_TRY();
    {
        bool over = false;
        do {
            for (int s = 0; s < nservers; s++)
                for (int32 b = 0; b < burst; b++) {
                    fill_echo(msg, static_cast<uint32_t>(echo_len), targets[s], count, payload,
                              payload_len);
                    reinterpret_cast<MpMessage *>(msg)->header.channel_id = weft_next_channel_id();
                    shm_mqe_iovec iov = {msg, echo_len};
                    forcePushVector(&iov, 1);
                    sent = sent + 1;
                }
            for (int64 got = 0; count < 0 || got < expected; got++) {
                const MpMessage *reply = nullptr;
                if (popMessage(false, &reply) != POP_MESSAGE)
                    ereport(ERROR, (errmsg("detached by MP")));
                size_t after = reply->header.len - MP_TYPED_SIZE;
                if (reply->header.flags & MpFlag_WithTracepoints)
                    after -= MP_TRACEPOINTS_SIZE;
                // The count's 4 bytes, the payload and its zero come back, so a payload of "abc"
                // needs 8. Tracepoints are included in the header's length but are no part of the
                // echo, so they were taken off first.
                if (after != payload_len + 5)
                    ereport(ERROR, (errmsg("echo reply size does not match (%zu sent vs %zu "
                                           "received)",
                                           payload_len + 5, after)));
                received = received + 1;
                int64 left = duration_us - (now_us() - started);
                // The pause is cut to the time left: 500000 us with 200000 us to go sleeps 0.2 s.
                if (sleep_us > 0 && (duration_us < 0 || left > 0))
                    DirectFunctionCall1(
                        pg_sleep,
                        Float8GetDatum(
                            static_cast<double>(duration_us < 0 ? sleep_us : Min(sleep_us, left)) /
                            1000000.0));
                if (duration_us >= 0 && now_us() - started > duration_us) {
                    // The break leaves just the reply loop; this flag ends the outer one as well.
                    over = true;
                    break;
                }
            }
        } while (!over && (duration_us < 0 || now_us() - started <= duration_us));
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        benchmarks_running--;
        forget_incoming_queue();
        // A cancel still yields a result, which is how a run without a time limit gets to report
        // one. The counter and the queue are dealt with before this test, so an error raised again
        // leaves neither behind.
        if (geterrcode() != ERRCODE_QUERY_CANCELED)
            PG_RE_THROW();
        FlushErrorState();
        // With a negative count the replies received are the measure, otherwise the requests sent:
        // 4 requests with a count of 3 count as 4, not 12.
        int32 so_far = rate(count < 0 ? received : sent, started);
        ereport(NOTICE, (errmsg("------ %d ------- ", so_far)));
        PG_RETURN_INT32(so_far);
    }
    PG_END_TRY();
    benchmarks_running--;
    forget_incoming_queue();
    PG_RETURN_INT32(rate(count < 0 ? received : sent, started));
}
